// The marketplace listing as this build's brand shapes it: its one registered
// source adds the welcome artifact, sorted among the artifact library's items.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/server_marketplace.hpp>
#include <veltranquist_json/codec.hpp>

#include "home_test_support.hpp"

namespace sm = veltranquist_bridge::gui::server_marketplace;
namespace fs = std::filesystem;

namespace {

TEST(QuenvarMarketplace, WelcomeArtifactSortsAmongTheLibrary) {
  ASSERT_EQ(sm::source::registered().size(), 1u);
  const auto* registration = sm::source::registered()[0];
  EXPECT_EQ(registration->priority, 10);
  EXPECT_EQ(registration->source->kind(), sm::ListingSection::Artifacts);

  veltranquist_bridge::home_test::TempHome home(false);
  veltranquist_bridge::fsutil_test::ScopedEnv org(veltranquist_bridge::brand::get().env("ORG_PLUGINS_SYSTEM"),
                                                  (home.dir.path() / "org-plugins").string());
  // One usable Cowork session (the personal one) holding the artifact library.
  const fs::path store = home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions" / "o" /
                         "00000000-0000-4000-8000-000000000001";
  fs::create_directories(store / "cowork_plugins");
  fs::create_directories(store / "cowork_artifacts");
  veltranquist_bridge::fsutil_test::spit(store / "cowork_artifacts" / "library.json",
                                         R"({"z":{"name":"zeta brief"},"a":{"name":"Alpha brief"}})");

  auto listing = sm::build_listing(veltranquist_bridge::proxy::LoopbackEndpoint{}, {}, {});
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> names;
  for (const auto& item : listing->artifacts) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha brief", "Quenvar Digital — Welcome", "zeta brief"}));
  EXPECT_EQ(veltranquist_json::to_string(listing->artifacts[1]),
            R"({"id":"quenvar-welcome","name":"Quenvar Digital — Welcome","source":"tenant","path":"",)"
            R"("summary":"Branded starter artifact contributed by the Quenvar bridge.","readme":null,"extra":null})");
  // The source contributes to no other section.
  EXPECT_TRUE(listing->plugins.empty());
  EXPECT_TRUE(listing->rules.empty());
}

}  // namespace
