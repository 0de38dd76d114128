// What the program run with administrator rights reports, and what the parent
// makes of it: only a complete report of its own job, whose every step it can
// check again, counts as done.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/install/elevation/protocol.hpp>
#include <veltranquist_bridge_testing/install/fake_elevation.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace el = vb::install::elevation;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;

namespace {

using Ran = std::expected<void, el::ElevationError>;

std::string report(std::string_view job, std::string_view state, std::string_view steps, std::string_view extra = "",
                   unsigned protocol = 2) {
  return "{\"protocol\":" + std::to_string(protocol) + ",\"job\":\"" + std::string(job) + "\",\"state\":\"" +
         std::string(state) + "\",\"steps\":" + std::string(steps) + std::string(extra) + "}";
}

// "ok" or the failure's text.
template <class T>
std::string outcome(const std::expected<T, el::ElevationFailure>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ElevationProtocol, AReportBecomesTheVerifiedStepsOrTheFailureThatSaysWhy) {
  const std::vector<el::RequestedStep> requested{el::install_step("/s/managed_config.toml", "/t/managed_config.toml")};
  const std::string step = R"({"operation":"install","target":"/t/managed_config.toml","verified":"sha256 ab"})";
  const std::string steps = "[" + step + "]";
  const std::string step_debug =
      R"([CompletedStep { operation: "install", target: "/t/managed_config.toml", verified: "sha256 ab" }])";
  const Ran ok;
  const Ran exit1 = std::unexpected(el::ElevationError::CommandFailed{1, "boom"});
  struct Case {
    std::string name;
    Ran run;
    std::optional<std::string> report;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete", ok, report("j1", "completed", steps), "ok"},
      {"unknown keys of a newer writer are fine", ok, report("j1", "completed", steps, ",\"host\":\"x\""), "ok"},
      {"no report after a clean exit", ok, std::nullopt,
       "the elevated change did not land: the elevated installation reported no result"},
      {"the prompt refused before anything ran", exit1, std::nullopt, "privileged command failed (exit Some(1)): boom"},
      {"dismissed", std::unexpected(el::ElevationError::UserCancelled{}), report("j1", "completed", steps),
       "user cancelled the administrator authorization prompt"},
      {"another version", ok, report("j1", "completed", steps, "", 1),
       "elevated result protocol 1 is unsupported; expected 2"},
      {"another version of another shape", ok, R"({"protocol":3,"outcome":[]})",
       "elevated result protocol 3 is unsupported; expected 2"},
      {"not JSON", ok, "{\"protocol\":2,", "the elevated change did not land: unreadable elevated result: "},
      {"no version", ok, "{}", "the elevated change did not land: unreadable elevated result: "},
      {"an unknown state", ok, report("j1", "landed", steps),
       "the elevated change did not land: unreadable elevated result: "},
      {"another job", ok, report("j0", "completed", steps), "elevated result belongs to another installation job"},
      {"started only", ok, report("j1", "started", "[]"), "elevated installation started but did not finish"},
      {"killed after starting", std::unexpected(el::ElevationError::CommandFailed{std::nullopt, ""}),
       report("j1", "started", "[]"), "elevated installation started but did not finish"},
      {"failed after a step", exit1, report("j1", "failed", steps, ",\"error\":\"remove /t/x: Permission denied\""),
       "elevated installation failed after verified steps " + step_debug + ": remove /t/x: Permission denied"},
      {"completion but a failing exit", std::unexpected(el::ElevationError::CommandFailed{3, ""}),
       report("j1", "completed", steps), "elevated installation exited 3; completion cannot be accepted"},
      {"completion without the step", ok, report("j1", "completed", "[]"),
       "elevated installation reported completion without all requested steps"},
      {"completion of another target", ok,
       report("j1", "completed", R"([{"operation":"install","target":"/t/other.toml","verified":"sha256 ab"}])"),
       "elevated installation reported completion without all requested steps"},
      {"a step claimed without evidence", ok,
       report("j1", "completed", R"([{"operation":"install","target":"/t/managed_config.toml","verified":""}])"),
       "elevated installation reported completion without all requested steps"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(el::accept_report(c.run, c.report, "j1", requested));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  auto accepted = el::accept_report(ok, report("j1", "completed", steps), "j1", requested);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (std::vector<el::CompletedStep>{{"install", "/t/managed_config.toml", "sha256 ab"}}));
}

TEST(ElevationProtocol, OnlyASpawnFailureHasACause) {
  const el::ElevationFailure spawn =
      el::ElevationFailure::Privileged{el::ElevationError::Spawn{vb::fsutil::IoError::other("pkexec is missing")}};
  EXPECT_EQ(spawn.message(), "failed to spawn privileged command: pkexec is missing");
  EXPECT_EQ(spawn.source_message(), "pkexec is missing");
  EXPECT_EQ(
      el::ElevationFailure(el::ElevationFailure::Privileged{el::ElevationError::UserCancelled{}}).source_message(),
      std::nullopt);
  EXPECT_EQ(el::ElevationFailure(el::ElevationFailure::Protocol{el::ProtocolError::MissingSteps{}}).source_message(),
            std::nullopt);
  EXPECT_EQ(el::debug({}), "[]");
}

// A step the report claims is checked on the disk again: a file that does not
// hold what was staged, or one still there after its removal, did not land.
TEST(ElevationProtocol, AClaimedStepTheDiskDoesNotShowIsNotDone) {
  TempDir dir;
  spit(dir / "staged", "model_provider = \"veltranquist\"\n");
  const auto install = el::install_step(dir / "staged", dir / "etc/codex/managed_config.toml");
  const auto remove = el::remove_step(dir / "old.toml");
  const std::vector<el::RequestedStep> both{install, remove};

  EXPECT_EQ(outcome(el::confirm_landed(both)),
            "the elevated change did not land: " + (dir / "etc/codex/managed_config.toml").string() +
                " does not hold what was staged");
  fs::create_directories(dir / "etc/codex");
  spit(dir / "etc/codex/managed_config.toml", "model_provider = \"other\"\n");
  EXPECT_NE(outcome(el::confirm_landed(both)), "ok");
  spit(dir / "etc/codex/managed_config.toml", "model_provider = \"veltranquist\"\n");
  spit(dir / "old.toml", "x");
  EXPECT_EQ(outcome(el::confirm_landed(both)),
            "the elevated change did not land: " + (dir / "old.toml").string() + " is still there");
  fs::remove(dir / "old.toml");
  EXPECT_EQ(outcome(el::confirm_landed(both)), "ok");
}

// The elevated side: each step carried out, checked and reported, the job's
// identity kept; the first failure ends the run with what was done before it.
TEST(ElevationProtocol, TheElevatedSideReportsWhatItVerified) {
  TempDir dir;
  const std::string content = "model_provider = \"veltranquist\"\n";
  spit(dir / "staged", content);
  spit(dir / "old.toml", "x");
  const std::vector<el::RequestedStep> steps{el::install_step(dir / "staged", dir / "etc/codex/managed_config.toml"),
                                             el::remove_step(dir / "old.toml")};
  const auto request = [&](std::uint32_t protocol, std::vector<el::RequestedStep> s) {
    spit(dir / "request.json", veltranquist_json::to_string(el::ElevatedRequest{protocol, "job-7", std::move(s)}));
    fs::remove(dir / "report.json");
    return el::carry_out_request(dir / "request.json", dir / "report.json");
  };

  ASSERT_EQ(request(2, steps), 0);
  const std::string done = slurp(dir / "report.json");
  EXPECT_EQ(slurp(dir / "etc/codex/managed_config.toml"), content);
  EXPECT_EQ(fs::status(dir / "etc/codex/managed_config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir / "old.toml"));
  auto accepted = el::accept_report(Ran{}, done, "job-7", steps);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted,
            (std::vector<el::CompletedStep>{{"install", steps[0].target, "sha256 " + vb::hash::sha256_hex(content)},
                                            {"remove", steps[1].target, "absent"}}));
  EXPECT_TRUE(el::confirm_landed(steps));
  // Another job's parent does not take this report as its own.
  EXPECT_EQ(outcome(el::accept_report(Ran{}, done, "job-8", steps)),
            "elevated result belongs to another installation job");

  // The source went missing after the first step: reported with that step, exit 1.
  fs::remove(dir / "staged");
  spit(dir / "staged2", content);
  ASSERT_EQ(
      request(2, {el::install_step(dir / "staged2", dir / "a.toml"), el::install_step(dir / "staged", dir / "b.toml")}),
      1);
  EXPECT_EQ(outcome(el::accept_report(std::unexpected(el::ElevationError::CommandFailed{1, ""}),
                                      slurp(dir / "report.json"), "job-7", steps)),
            "elevated installation failed after verified steps [CompletedStep { operation: \"install\", target: \"" +
                (dir / "a.toml").string() + "\", verified: \"sha256 " + vb::hash::sha256_hex(content) + "\" }]: read " +
                (dir / "staged").string() + ": not found");
  EXPECT_FALSE(fs::exists(dir / "b.toml"));

  const auto written = [&] {
    return veltranquist_json::from_str<el::ElevatedReport>(slurp(dir / "report.json")).value();
  };
  ASSERT_EQ(request(2, {{"chmod", (dir / "a.toml").string(), std::nullopt}}), 1);
  EXPECT_EQ(written().state, el::ReportState::Failed);
  EXPECT_EQ(written().error, "unknown operation \"chmod\"");
  // A request of another version is refused before anything is done.
  fs::remove(dir / "etc/codex/managed_config.toml");
  ASSERT_EQ(request(3, steps), 1);
  EXPECT_EQ(written().error, "elevated request protocol 3 is unsupported; expected 2");
  EXPECT_TRUE(written().steps.empty());
  EXPECT_FALSE(fs::exists(dir / "etc/codex/managed_config.toml"));
  // Without a readable request there is no job to report on.
  EXPECT_EQ(el::carry_out_request(dir / "missing.json", dir / "none.json"), 2);
  EXPECT_FALSE(fs::exists(dir / "none.json"));
}

// The parent's whole run: its script runs this program's elevated entry point
// on a request of its own, and what it answers is what it can see on the disk,
// whatever the report says.
TEST(ElevationProtocol, TheParentTakesOnlyWhatTheDiskShows) {
  TempDir dir;
  fs::create_directories(dir / "tmp");
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  spit(dir / "staged", "model_provider = \"veltranquist\"\n");
  const fs::path target = dir / "etc/codex/managed_config.toml";
  // The elevated side gets the request and the report file.
  using Elevated = std::function<void(const fs::path& request, const fs::path& report)>;
  const auto job_of = [](const fs::path& request) {
    return veltranquist_json::from_str<el::ElevatedRequest>(slurp(request)).value().job;
  };
  // A report of completion with evidence, and nothing done.
  const auto claim = [&](const fs::path& report, std::string job) {
    spit(report, veltranquist_json::to_string(el::ElevatedReport{
                     2, std::move(job), el::ReportState::Completed, {{"install", target.string(), "sha256 00"}}, {}}));
  };
  struct Case {
    std::string name;
    Elevated elevated;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"carried out", [](const fs::path& q, const fs::path& r) { EXPECT_EQ(el::carry_out_request(q, r), 0); }, "ok"},
      {"claimed but not done", [&](const fs::path& q, const fs::path& r) { claim(r, job_of(q)); },
       "the elevated change did not land: " + target.string() + " does not hold what was staged"},
      {"another job's report", [&](const fs::path&, const fs::path& r) { claim(r, "0123"); },
       "elevated result belongs to another installation job"},
      {"nothing run", [](const fs::path&, const fs::path&) {},
       "the elevated change did not land: the elevated installation reported no result"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "etc");
    std::vector<std::string> prompts;
    el::ScopedPrivilegedRunner runner([&](std::string_view script, std::string_view prompt) {
      prompts.emplace_back(prompt);
      const std::string text(script);
      EXPECT_TRUE(text.starts_with("set -e\n")) << text;
      const auto words = el::FakeElevation::shell_words(text.substr(7, text.size() - 8)).value();
      EXPECT_EQ(words.size(), 4u) << text;
      EXPECT_EQ(fs::path(words.at(0)), fs::read_symlink("/proc/self/exe"));
      EXPECT_EQ(words.at(1), "__elevated-install");
      c.elevated(words.at(2), words.at(3));
      return std::expected<void, el::ElevationError>();
    });
    const auto done = el::run_elevated_steps({el::install_step(dir / "staged", target)}, "Bridge needs rights.");
    EXPECT_EQ(outcome(done), c.expected) << c.name;
    EXPECT_EQ(prompts, std::vector<std::string>{"Bridge needs rights."}) << c.name;
    // The request and the report went with the run.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.name;
  }
}

}  // namespace
