// What the program run with administrator rights reports, and what the parent
// makes of it: only a complete report of its own job, whose every step it can
// check again, counts as done.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

// The request and its staged sources lie in folders of the user's; the
// elevated side writes only to the program's own targets below its system root.
struct ElevatedRun {
  TempDir dir;
  const fs::path sys = dir.path() / "sys";
  const fs::path target = sys / "etc/codex/managed_config.toml";
  const fs::path staging = dir.path() / "staging";
  const el::ElevatedSide side{vb::SystemRoot{sys}, std::nullopt};
  ElevatedRun() {
    fs::create_directories(sys);
    fs::create_directories(staging);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path operator/(std::string_view name) const { return staging / name; }
  // Writes the request and runs the elevated side on it, the command line's
  // account of the steps being `expected` when given.
  int run(std::uint32_t protocol, std::vector<el::RequestedStep> steps,
          std::optional<std::string> expected = std::nullopt, std::optional<el::ElevatedSide> as = std::nullopt) {
    spit(staging / "request.json", veltranquist_json::to_string(el::ElevatedRequest{protocol, "job-7", steps}));
    fs::remove(staging / "report.json");
    if (!expected) expected = el::expected_steps(steps).value();
    return el::carry_out_request(staging / "request.json", staging / "report.json", *expected, as.value_or(side));
  }
  el::ElevatedReport report() const {
    return veltranquist_json::from_str<el::ElevatedReport>(slurp(staging / "report.json")).value();
  }
};

// The elevated side: each step carried out, checked and reported, the job's
// identity kept; the first failure ends the run with what was done before it.
TEST(ElevationProtocol, TheElevatedSideReportsWhatItVerified) {
  ElevatedRun r;
  const std::string content = "model_provider = \"veltranquist\"\n";
  spit(r / "staged", content);
  const std::vector<el::RequestedStep> steps{el::install_step(r / "staged", r.target)};

  ASSERT_EQ(r.run(2, steps), 0);
  const std::string done = slurp(r / "report.json");
  EXPECT_EQ(slurp(r.target), content);
  EXPECT_EQ(fs::status(r.target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto accepted = el::accept_report(Ran{}, done, "job-7", steps);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(
      *accepted,
      (std::vector<el::CompletedStep>{{"install", r.target.string(), "sha256 " + vb::hash::sha256_hex(content)}}));
  EXPECT_TRUE(el::confirm_landed(steps));
  // Another job's parent does not take this report as its own.
  EXPECT_EQ(outcome(el::accept_report(Ran{}, done, "job-8", steps)),
            "elevated result belongs to another installation job");

  // Installed, then removed; the second source went missing: reported after the first step, exit 1.
  spit(r / "staged2", content);
  const std::vector<el::RequestedStep> three{el::install_step(r / "staged2", r.target), el::remove_step(r.target),
                                             el::install_step(r / "staged", r.target)};
  const std::string expected = el::expected_steps(three).value();
  fs::remove(r / "staged");
  ASSERT_EQ(r.run(2, three, expected), 1);
  EXPECT_EQ(r.report().state, el::ReportState::Failed);
  EXPECT_EQ(r.report().steps,
            (std::vector<el::CompletedStep>{{"install", r.target.string(), "sha256 " + vb::hash::sha256_hex(content)},
                                            {"remove", r.target.string(), "absent"}}));
  EXPECT_TRUE(r.report().error->starts_with("read " + (r / "staged").string() + ": ")) << *r.report().error;
  EXPECT_FALSE(fs::exists(r.target));

  // A request of another version is refused before anything is done.
  spit(r / "staged", content);
  ASSERT_EQ(r.run(3, steps), 1);
  EXPECT_EQ(r.report().error, "elevated request protocol 3 is unsupported; expected 2");
  EXPECT_TRUE(r.report().steps.empty());
  EXPECT_FALSE(fs::exists(r.target));
  // Without a readable request there is no job to report on.
  EXPECT_EQ(el::carry_out_request(r / "missing.json", r / "none.json", "", r.side), 2);
  EXPECT_FALSE(fs::exists(r / "none.json"));
}

// Any process of the user's can rewrite the request or the staged files until
// the elevated side reads them: it writes, copies and deletes nothing but the
// program's own targets, with the bytes its command line names.
TEST(ElevationProtocol, TheElevatedSideTakesNothingTheUserCouldHaveChanged) {
  ElevatedRun r;
  const std::string content = "model_provider = \"veltranquist\"\n";
  spit(r / "staged", content);
  const std::string install_word = "install:" + vb::hash::sha256_hex(content);
  // Files the user has no business changing.
  const fs::path victim = r.dir.path() / "victim";
  spit(victim, "root's own\n");
  fs::create_directories(r.dir.path() / "open");
  fs::permissions(r.dir.path() / "open", fs::perms::all, fs::perm_options::replace);
  spit(r.dir.path() / "open/staged", content);
  fs::create_symlink(victim, r / "link");
  const std::string fifo = (r / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::vector<el::RequestedStep> steps;
    std::optional<std::string> expected;  // the command line's word; none: the steps' own
    std::string error;                    // the report's, from its start
    std::optional<el::ElevatedSide> side = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a target of no managed file",
       {el::install_step(r / "staged", victim)},
       install_word,
       "target " + victim.string() + " is not a file this program installs"},
      {"a relative target",
       {el::install_step(r / "staged", "etc/codex/managed_config.toml")},
       install_word,
       "target etc/codex/managed_config.toml is not an absolute path"},
      {"the managed file's name outside the system root",
       {el::install_step(r / "staged", r.dir.path() / "etc/codex/managed_config.toml")},
       install_word,
       "target " + (r.dir.path() / "etc/codex/managed_config.toml").string() + " is not a file this program installs"},
      {"a way round to the target",
       {el::install_step(r / "staged", r.sys / "etc/codex/../codex/managed_config.toml")},
       install_word,
       "target " + (r.sys / "etc/codex/../codex/managed_config.toml").string() + " is not a file"},
      {"a removal elsewhere",
       {el::remove_step(victim)},
       "remove",
       "target " + victim.string() + " is not a file this program installs"},
      {"a source that is a link",
       {el::install_step(r / "link", r.target)},
       "install:" + vb::hash::sha256_hex("root's own\n"),
       "read " + (r / "link").string() + ": "},
      {"a source that is no regular file",
       {el::install_step(r / "fifo", r.target)},
       install_word,
       "read " + fifo + ": " + fifo + " is not a regular file"},
      {"a source in a folder open to others",
       {el::install_step(r.dir.path() / "open/staged", r.target)},
       install_word,
       "read " + (r.dir.path() / "open/staged").string() + ": " + (r.dir.path() / "open").string() +
           " is open to others (mode 0777)"},
      {"a source changed after the command line was written",
       {el::install_step(r / "staged", r.target)},
       "install:" + vb::hash::sha256_hex("something else"),
       "read " + (r / "staged").string() + ": not what the command line expects"},
      {"a removal where the command line says install",
       {el::remove_step(r.target)},
       install_word,
       "step \"remove\" on " + r.target.string() + " is not the command line's \"install\""},
      {"more steps than the command line names",
       {el::install_step(r / "staged", r.target), el::remove_step(r.target)},
       install_word,
       "the command line names 1 steps and the request 2"},
      {"an unreadable command line",
       {el::install_step(r / "staged", r.target)},
       "install:00",
       "unreadable expected step \"install:00\""},
  };
  for (const auto& c : cases) {
    fs::remove_all(r.sys / "etc");
    if (c.name == "a removal where the command line says install") {
      fs::create_directories(r.target.parent_path());
      spit(r.target, "kept\n");
    }
    EXPECT_EQ(r.run(2, c.steps, c.expected, c.side), 1) << c.name;
    const auto report = r.report();
    EXPECT_EQ(report.state, el::ReportState::Failed) << c.name;
    EXPECT_TRUE(report.steps.empty()) << c.name;
    EXPECT_TRUE(report.error && report.error->starts_with(c.error)) << c.name << ": " << report.error.value_or("");
    EXPECT_EQ(slurp(victim), "root's own\n") << c.name;
    if (c.name == "a removal where the command line says install") {
      EXPECT_EQ(slurp(r.target), "kept\n");
    } else {
      EXPECT_FALSE(fs::exists(r.target)) << c.name;
    }
  }

  // A link on the way to the target below the system root leads nowhere.
  fs::create_directories(r.sys / "etc");
  fs::create_directory_symlink(r.dir.path() / "open", r.sys / "etc/codex");
  EXPECT_EQ(r.run(2, {el::install_step(r / "staged", r.target)}), 1);
  EXPECT_FALSE(fs::exists(r.dir.path() / "open/managed_config.toml"));
  fs::remove_all(r.sys / "etc");

  // The request and the sources of another user than the one raised are not read.
  EXPECT_EQ(
      r.run(2, {el::install_step(r / "staged", r.target)}, std::nullopt, el::ElevatedSide{r.side.root, ::getuid() + 1}),
      2);

  // A request folder open to others, or a request that is a link, is not read.
  fs::permissions(r.staging, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(r.run(2, {el::install_step(r / "staged", r.target)}), 2);
  fs::permissions(r.staging, fs::perms::others_write, fs::perm_options::remove);
  spit(r.dir.path() / "elsewhere.json",
       veltranquist_json::to_string(el::ElevatedRequest{2, "job-7", {el::install_step(r / "staged", r.target)}}));
  fs::create_symlink(r.dir.path() / "elsewhere.json", r / "linked.json");
  EXPECT_EQ(el::carry_out_request(r / "linked.json", r / "report.json", install_word, r.side), 2);
  // The report goes beside the request, nowhere else.
  EXPECT_EQ(el::carry_out_request(r / "request.json", r.dir.path() / "report.json", install_word, r.side), 2);
  EXPECT_FALSE(fs::exists(r.dir.path() / "report.json"));
  EXPECT_FALSE(fs::exists(r.target));
}

// The parent's whole run: its script runs this program's elevated entry point
// on a request of its own, and what it answers is what it can see on the disk,
// whatever the report says.
TEST(ElevationProtocol, TheParentTakesOnlyWhatTheDiskShows) {
  TempDir dir;
  fs::create_directories(dir / "tmp");
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  fs::create_directories(dir / "sys");
  fs::create_directories(dir / "staging");
  fs::permissions(dir / "staging", fs::perms::owner_all, fs::perm_options::replace);
  spit(dir / "staging/staged", "model_provider = \"veltranquist\"\n");
  const el::ElevatedSide side{vb::SystemRoot{dir / "sys"}, std::nullopt};
  const fs::path target = dir / "sys/etc/codex/managed_config.toml";
  // The elevated side gets the request and the report file.
  using Elevated = std::function<void(const fs::path& request, const fs::path& report, const std::string& expected)>;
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
      {"carried out",
       [&](const fs::path& q, const fs::path& r, const std::string& e) {
         EXPECT_EQ(el::carry_out_request(q, r, e, side), 0);
       },
       "ok"},
      {"claimed but not done", [&](const fs::path& q, const fs::path& r, const std::string&) { claim(r, job_of(q)); },
       "the elevated change did not land: " + target.string() + " does not hold what was staged"},
      {"another job's report", [&](const fs::path&, const fs::path& r, const std::string&) { claim(r, "0123"); },
       "elevated result belongs to another installation job"},
      {"nothing run", [](const fs::path&, const fs::path&, const std::string&) {},
       "the elevated change did not land: the elevated installation reported no result"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "sys/etc");
    std::vector<std::string> prompts;
    el::ScopedPrivilegedRunner runner([&](std::string_view script, std::string_view prompt) {
      prompts.emplace_back(prompt);
      const std::string text(script);
      EXPECT_TRUE(text.starts_with("set -e\n")) << text;
      const auto words = el::FakeElevation::shell_words(text.substr(7, text.size() - 8)).value();
      EXPECT_EQ(words.size(), 5u) << text;
      EXPECT_EQ(fs::path(words.at(0)), fs::canonical("/proc/self/exe"));
      EXPECT_EQ(words.at(1), "__elevated-install");
      // The staged bytes' digest, on the command line itself.
      EXPECT_EQ(words.at(4), "install:" + vb::hash::sha256_hex(slurp(dir / "staging/staged")));
      c.elevated(words.at(2), words.at(3), words.at(4));
      return std::expected<void, el::ElevationError>();
    });
    const auto done =
        el::run_elevated_steps({el::install_step(dir / "staging/staged", target)}, "Bridge needs rights.");
    EXPECT_EQ(outcome(done), c.expected) << c.name;
    EXPECT_EQ(prompts, std::vector<std::string>{"Bridge needs rights."}) << c.name;
    // The request and the report went with the run.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.name;
  }
}

}  // namespace
