// The account pane's profile fetch: no sign-in of its own, the identity it
// assembles, and how its result is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/handlers/profile.hpp>
#include <veltranquist_bridge/gui/handlers/profile/job.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace profile = vb::gui::handlers::profile;
using vb::gui::state::VerifiedIdentity;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;
using vb::gui_test::replies_to;
using vb::gui_test::UiEvent;
using veltranquist_models::bridge::gateway::WhoamiResponse;

namespace {

TEST(GuiJobsProfile, WithoutACachedBearerNothingIsAskedOfTheGateway) {
  AppFixture f;
  vb::fsutil_test::spit(f.home.dir.path() / "pat.txt", "vqb_pat_one.secret\n");
  // A token file is configured, so a sign-in would be possible. The fetch must still not use it:
  // it works from a cached bearer or fails, and the empty request list at the end proves that
  // nothing was sent.
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n[pat]\nfile = \"~/pat.txt\"\n");
  const auto result = f.home.run(profile::build_profile(f.app->state()->snapshot(), *f.home.http));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error()->is<vb::gui::GuiError::NotAuthenticated>());
  EXPECT_EQ(result.error()->message(), "not authenticated");
  EXPECT_TRUE(f.home.gw().requests().empty());
}

TEST(GuiJobsProfile, NotAuthenticatedIsAnsweredButNeverPushed) {
  AppFixture f;
  f.open_window();
  // The lines are compared with a count taken beforehand, since opening the window may already
  // have written some.
  const auto lines_before = f.activity_lines().size();
  const vb::wire::ipc::ReplyTarget to{1, 4};
  profile::on_profile_fetch_finished(
      *f.app,
      UiEvent::ProfileFetchFinished{std::unexpected(vb::gui::error::share(vb::gui::GuiError::NotAuthenticated{})), to});
  const auto answer = replies_to(f.scripts(), 4);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].at("error"),
            json::parse(R"({"scope":"identity","code":"internal","message":"not authenticated"})"));
  // Being signed out is an expected state when the pane opens, so the waiting page gets the error
  // as its answer and no error is shown elsewhere.
  EXPECT_TRUE(pushes(f.scripts(), "error").empty());
  EXPECT_EQ(f.activity_lines().size(), lines_before);

  // Any other failure is an activity line and an error push as well.
  profile::on_profile_fetch_finished(
      *f.app, UiEvent::ProfileFetchFinished{std::unexpected(vb::gui::error::share(vb::gui::GuiError::Gateway{
                                                vb::gateway::GatewayError::unsafe_path("../boom")})),
                                            vb::wire::ipc::ReplyTarget{1, 5}});
  // The scope stays "identity" although the failure came from the gateway: it names what was asked
  // for, not where it broke. The activity line keeps the "gateway: " origin.
  EXPECT_EQ(replies_to(f.scripts(), 5).at(0).at("error").at("scope"), "identity");
  EXPECT_EQ(pushes(f.scripts(), "error").size(), 1u);
  EXPECT_THAT(f.activity_lines(), ::testing::Contains(::testing::StartsWith("profile fetch failed: gateway: ")));
}

TEST(GuiJobsProfile, AFetchedProfileIsAnsweredAsTheRecordWritesIt) {
  AppFixture f;
  f.open_window();
  auto view = std::make_shared<vb::wire::profile::ProfileView>();
  view->gateway = "https://gw.example";
  view->identity.email = "a@example.test";
  view->identity.roles = {"admin", "dev"};
  view->identity.token_length = 40;
  // Extra fields the record does not know by name. They are added out of alphabetical order, so
  // the comparison of the written text below also covers where they end up.
  view->identity.extra["zeta"] = 1;
  view->identity.extra["alpha"] = json::value{{"k", "v"}};
  view->bridge_profile.inference_gateway_base_url = "https://gw.example/v1";
  profile::on_profile_fetch_finished(
      *f.app, UiEvent::ProfileFetchFinished{std::shared_ptr<const vb::wire::profile::ProfileView>(view),
                                            vb::wire::ipc::ReplyTarget{1, 6}});
  const auto answer = replies_to(f.scripts(), 6);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].at("ok"), true);
  // Compares the raw text, not parsed values, so a change in key order or number format fails too.
  // The answer must be the record's own output, passed on unchanged.
  EXPECT_EQ(veltranquist_json::raw_to_string(answer[0].at("value")), veltranquist_json::to_string(*view));
  EXPECT_TRUE(pushes(f.scripts(), "error").empty());
}

TEST(GuiJobsProfile, IdentityPrefersWhoamiAndFallsBackToTheSnapshot) {
  vb::gui::AppStateSnapshot snapshot;
  // The values are email, user id, tenant id, expiry and verification time. Each differs from its
  // whoami counterpart, so a check shows which source a field came from.
  snapshot.verified_identity =
      VerifiedIdentity{"claims@example.com", "u-claims", "t-claims", 1'900'000'000, 1'800'000'000};
  // Time to live first, then length: 1200 seconds and 321 characters, which come back as
  // token_ttl_seconds and token_length.
  snapshot.cached_token = vb::gui::state::CachedToken{1200, 321};

  const auto fallback = profile::profile_identity(snapshot, std::nullopt);
  EXPECT_EQ(fallback.email, "claims@example.com");
  EXPECT_EQ(fallback.user_id, "u-claims");
  EXPECT_EQ(fallback.tenant_id, "t-claims");
  // The snapshot has no display name, provider or roles, so without whoami they stay empty rather
  // than being filled from the email.
  EXPECT_FALSE(fallback.display_name);
  EXPECT_FALSE(fallback.provider);
  EXPECT_TRUE(fallback.roles.empty());
  EXPECT_EQ(fallback.exp_unix, 1'900'000'000u);
  EXPECT_EQ(fallback.verified_at_unix, 1'800'000'000u);
  EXPECT_EQ(fallback.token_length, 321u);
  EXPECT_EQ(fallback.token_ttl_seconds, 1200u);

  // Deliberately incomplete: the choice between whoami and snapshot is made field by field, so the
  // missing user id must come from the snapshot while the email comes from here.
  WhoamiResponse who;
  who.email = "who@example.com";
  who.display_name = "Who";
  who.roles = {"admin"};
  who.extra["department"] = "ops";
  const auto merged = profile::profile_identity(snapshot, who);
  EXPECT_EQ(merged.email, "who@example.com");
  EXPECT_EQ(merged.user_id, "u-claims");  // whoami without a user id
  EXPECT_EQ(merged.display_name, "Who");
  EXPECT_EQ(merged.roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(merged.extra.at("department"), "ops");

  // With neither source the fields stay unset, so the page can tell an unknown expiry or token
  // length from a zero.
  const auto bare = profile::profile_identity(vb::gui::AppStateSnapshot{}, std::nullopt);
  EXPECT_FALSE(bare.email);
  EXPECT_FALSE(bare.exp_unix);
  EXPECT_FALSE(bare.token_length);
}

}  // namespace
