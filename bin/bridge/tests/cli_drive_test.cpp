// The `drive` command from the terminal: its subcommands and their texts, and
// one sync cycle of a signed-in home against the test gateway's document store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>

#include <vq_test_gateway/drive_store.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
using vb::cli_test::run;
using vq_test_gateway::Reply;

struct SignedIn {
  vb::home_test::TempHome home;
  vb::fsutil_test::ScopedEnv profile{"USERPROFILE", std::nullopt};
  vb::fsutil_test::ScopedEnv pat{vb::brand::get().env("PAT"), "vqb_pat_demo.0123456789abcdef0123456789abcdef"};
  vq_test_gateway::drive::DriveStore store{home.gw()};
  SignedIn() {
    home.write_config("gateway_url = \"" + home.origin() + "\"\n");
    home.gw().on(
        "POST", "/v1/auth/bridge/pat",
        Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
  }
  fs::path drive_dir() const { return home.dir.path() / std::string(vb::brand::get().workspace_dir_name) / "Drive"; }
};

TEST(DriveCommand, SubcommandsAndTheirTexts) {
  SignedIn s;
  const std::string folder = "drive folder: " + s.drive_dir().string() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string diag;
  } cases[] = {
      {{"drive"}, 0, folder + "  state: not set up (no Drive folder yet)\n", ""},
      {{"drive", "status", "--x"}, 64, "", "drive: unknown flag `--x`"},
      {{"drive", "sync", "--dry-run"}, 64, "", "drive: unknown flag `--dry-run`"},
      {{"drive", "status", "more"}, 64, "", "drive: unexpected argument `more`"},
      {{"drive", "conflicts"}, 0, "no drive conflicts\n", ""},
      {{"drive", "Status"}, 64, "", "drive: unknown subcommand \"Status\"; use status, sync or conflicts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "drive");
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (!c.diag.empty()) {
      EXPECT_TRUE(o.said(c.diag)) << o.err;
    }
  }
}

TEST(DriveCommand, SyncRunsOneCycleAndStatusShowsWhatIsLeft) {
  SignedIn s;
  const auto plan = s.store.put("notes/plan.md", "plan v1");
  s.store.set_proposals(R"([{"proposal_id":"00000000-0000-4000-8000-000000000009","document_id":")" + plan.id +
                        R"(","proposer_id":"ana","actor_kind":"user","created_at":"2026-01-15T10:15:30Z"}])");
  auto o = run({"drive", "sync"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "drive synced: 1 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending\n");
  EXPECT_EQ(vb::fsutil_test::slurp(s.drive_dir() / "notes/plan.md"), "plan v1");

  vb::fsutil_test::spit(s.drive_dir() / "draft.md", "new");
  o = run({"drive", "status"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "drive folder: " + s.drive_dir().string() +
                       "\n  pending uploads: 1\n  conflicts: 0\n  open proposals: 1\n"
                       "    00000000-0000-4000-8000-000000000009  notes/plan.md  by ana\n");

  o = run({"drive", "sync"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "drive synced: 0 pulled, 1 committed, 0 merged, 0 conflicts, 0 pending\n");
  EXPECT_EQ(s.store.at("draft.md")->content, "new");
}

TEST(DriveCommand, StatusListsTheRefusedDocuments) {
  SignedIn s;
  s.store.put("../escape.md", "out");
  s.store.put("fine.md", "fine");
  auto o = run({"drive", "sync"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "drive synced: 1 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending\n");
  o = run({"drive", "status"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "drive folder: " + s.drive_dir().string() +
                       "\n  pending uploads: 0\n  conflicts: 0\n  open proposals: 0\n  refused documents: 1\n"
                       "    gateway path \"../escape.md\" does not name a file inside the Drive folder\n");
}

TEST(DriveCommand, AFailedSyncNamesTheError) {
  SignedIn s;
  s.store.put("a.md", "a");
  s.home.gw().once("GET", "/v1/bridge/drive/manifest", Reply::text(500, R"({"message":"broken"})"));
  auto o = run({"drive", "sync"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(
      o.said("drive sync failed: gateway answered 500 Internal Server Error at /v1/bridge/drive/manifest: broken"))
      << o.err;
}

}  // namespace
