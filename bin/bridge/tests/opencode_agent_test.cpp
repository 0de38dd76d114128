// The released OpenCode CLI (installed by scripts/setup.sh) reads what the
// bridge wrote into its configuration folder: its version parses, its resolved
// configuration holds the managed MCP server next to the user's own entries,
// and after clear and removal only the user's entries are left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/opencode/client.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/integration/opencode/hosts.hpp>
#include <veltranquist_bridge/integration/opencode/round_trip.hpp>
#include <veltranquist_bridge/integration/opencode/sync.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace fs = std::filesystem;
namespace oc = veltranquist_bridge::integration::opencode;
namespace client = veltranquist_bridge::integration::opencode::client;
namespace rt = veltranquist_bridge::integration::opencode::round_trip;
namespace enrol = veltranquist_bridge::integration::enrol;
namespace pi = veltranquist_bridge::install::profile_inputs;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;

namespace {

// Writes the file, its folders first.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  veltranquist_bridge::fsutil_test::spit(path, bytes);
}

// OpenCode adds "$schema" to a file without it.
const std::string kUserConfig = R"({
  "$schema": "https://opencode.ai/config.json",
  "username": "tester",
  "provider": {"mine": {"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "http://127.0.0.1:9/v1"}}},
  "mcp": {"servers": {"own-tool": {"type": "local", "command": ["true"], "enabled": false}}}
}
)";

// Points the home, XDG and temporary folders into one scratch folder, so the real client does not
// touch the developer's own configuration. `tmp` must stay the first member: the others read its
// path while they are initialised, and it is destroyed after them.
struct Home {
  ft::TempDir tmp;
  ft::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  ft::ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  ft::ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  ft::ScopedEnv cache{"XDG_CACHE_HOME", (tmp.path() / "cache").string()};
  ft::ScopedEnv state{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  ft::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // OpenCode looks in the "opencode" folder below XDG_CONFIG_HOME, so this has to agree with
  // `config` above.
  fs::path dir() const { return tmp.path() / "config" / "opencode"; }
};

// OpenCode's resolved configuration, parsed from its first "{". Without
// external plugins: with a plugins folder present OpenCode otherwise tries an
// npm install, which on a machine without network stalls past any limit.
boost::json::object debug_config(const fs::path& program) {
  static const std::string kArgs[] = {"debug", "config", "--pure"};
  auto run = client::run_program(program, kArgs, 60);
  const auto* out = std::get_if<std::string>(&run);
  // The run yields the output, a probe error or neither, the last meaning that the program was not
  // found. The failure text tells these apart.
  EXPECT_NE(out, nullptr) << (std::holds_alternative<client::ClientProbeError>(run)
                                  ? std::get<client::ClientProbeError>(run).message()
                                  : "not found");
  if (!out) return {};
  // Without a brace `find` returns npos, and `substr` would throw for a start past the end. The
  // minimum turns that into an empty string, which fails to parse and is reported with the output.
  auto parsed = veltranquist_json::parse_raw(out->substr(std::min(out->find('{'), out->size())));
  EXPECT_TRUE(parsed && parsed->is_object()) << *out;
  // An empty object lets the caller go on to its own expectations after the failure above.
  return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
}

// A missing table, or one that is not an object, counts as not having the key.
bool has(const boost::json::object& doc, std::string_view table, std::string_view key) {
  const auto* t = doc.if_contains(boost::json::string_view(table.data(), table.size()));
  return t && t->is_object() && t->as_object().contains(boost::json::string_view(key.data(), key.size()));
}

TEST(OpenCodeAgent, LoadsTheManagedServerBesideTheUsersEntries) {
  const char* bin_dir = std::getenv("QUENVAR_AGENTS_BIN");
  const fs::path program = bin_dir != nullptr ? fs::path(bin_dir) / "opencode" : fs::path();
  // `bin_dir` is tested first, so the shell command runs only with a real path. The program has to
  // start and exit with 0; merely existing is not enough.
  const bool present =
      bin_dir != nullptr && std::system(("'" + program.string() + "' --version >/dev/null 2>&1").c_str()) == 0;
  if (!present) {
    // On a build server a missing client is a failure, since a skip there would silently drop this
    // test. On a developer's machine it is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "the OpenCode CLI is missing; run scripts/setup.sh";
    GTEST_SKIP() << "the OpenCode CLI is not installed";
  }
  Home h;
  put(h.dir() / "opencode.json", kUserConfig);

  static const std::string kVersion[] = {"--version"};
  const auto version = client::version_of(client::run_program(program, kVersion, 20));
  ASSERT_TRUE(std::holds_alternative<client::ClientVersion>(version))
      << std::get<client::ClientProbeError>(version).message();

  // The writer's pass of a sync, then `install --host opencode`.
  auto manifest = hw::manifest_of({hw::skill("review")}, {hw::server("Foo Bar")});
  veltranquist_models::bridge::manifest::entries::PluginEntry governed{};
  governed.id = veltranquist_identifiers::PluginId::try_new("gov").value();
  // Governance makes the sync write the hook script, which the real client then has to load along
  // with the rest.
  governed.hooks.governance = true;
  manifest.plugins.push_back(governed);  // the hook plugin must not upset OpenCode
  const auto loopback = hw::loopback();
  auto applied = oc::OpenCodeSync::apply_in(h.dir(), manifest, h.tmp.path() / "plugins", loopback, std::nullopt);
  ASSERT_TRUE(applied) << applied.error().message();
  // Without the script on disk, the client loading its configuration below would say nothing about
  // it.
  ASSERT_TRUE(fs::exists(h.dir() / "plugins" / "veltranquist-hooks.js"));
  // `env` keeps a pointer to this object, so it has to outlive the enrolment.
  const auto probe = hw::probe_env();
  enrol::EnrolEnv env;
  env.facts =
      std::make_shared<const std::expected<pi::ProfileFacts, enrol::ProfileInputsError>>(hw::device_facts(loopback));
  env.probe = &probe;
  const std::vector<enrol::Target> targets{enrol::Local{&oc::hosts::OpenCodeAppHost::instance()}};
  const auto reports = enrol::enrol_targets(targets, std::nullopt, env);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<enrol::outcome::Installed>(reports[0].outcome)) << reports[0].line();

  const auto loaded = debug_config(program);
  // The name "Foo Bar" was turned into the key "foo-bar". The client's resolved configuration
  // lists servers directly under `mcp`, although the file keeps them in `mcp.servers`.
  EXPECT_TRUE(has(loaded, "mcp", "foo-bar")) << veltranquist_json::raw_to_string_pretty(loaded);
  EXPECT_TRUE(has(loaded, "mcp", "own-tool"));
  EXPECT_TRUE(has(loaded, "provider", "mine"));
  EXPECT_EQ(loaded.at("username"), boost::json::value("tester"));

  // The round trip against the real client: the pinned release loads neither
  // `providers` nor `policies`, and the check names all three losses.
  const auto round_trip = rt::check(h.dir() / "opencode.json", [&] {
    static const std::string kArgs[] = {"debug", "config", "--pure"};
    return client::run_program(program, kArgs, 60);
  });
  const auto* losses = std::get_if<rt::Losses>(&round_trip);
  // A client that loads everything is accepted too. Otherwise exactly three losses are expected,
  // the provider and the two policies of the profile, with the provider first.
  if (losses == nullptr) {
    EXPECT_EQ(rt::describe(round_trip), "verified");
  } else {
    ASSERT_EQ(losses->size(), 3u) << rt::describe(round_trip);
    EXPECT_EQ(losses->front().text(),
              "provider `veltranquist` from " + (h.dir() / "opencode.json").string() + " is not loaded");
  }

  // Two steps, as on the way in: `clear_in` takes out what the sync wrote, `remove_profile` what
  // the enrolment merged.
  ASSERT_TRUE(oc::OpenCodeSync::clear_in(h.dir(), loopback));
  ASSERT_TRUE(oc::hosts::OpenCodeAppHost::instance().remove_profile());
  const std::string left = ft::slurp(h.dir() / "opencode.json");
  // Compared as parsed objects, so a different layout or member order is no failure, but any entry
  // left over or lost is.
  EXPECT_EQ(veltranquist_json::parse_raw(left)->as_object(), veltranquist_json::parse_raw(kUserConfig)->as_object())
      << left;
  // The client is asked once more, because the file alone does not show what it picks up from the
  // rest of the folder.
  const auto after = debug_config(program);
  EXPECT_FALSE(has(after, "mcp", "foo-bar"));
  EXPECT_TRUE(has(after, "mcp", "own-tool"));
  EXPECT_TRUE(has(after, "provider", "mine"));
}

}  // namespace
