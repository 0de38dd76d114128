// `update` as a user runs it, through the dispatcher against the local test
// gateway, and its prompt, flag reader and progress line on their own.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <vq_test_gateway/bridge_content.hpp>

#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge/cli/update.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace cu = veltranquist_bridge::cli::update;
using vq_test_gateway::Reply;

struct Outcome {
  int status = 0;
  std::string out;
  std::vector<std::string> diags;

  // The one diagnostic that begins with `prefix`, or "".
  std::string said(std::string_view prefix) const {
    std::string found;
    for (const auto& d : diags) {
      if (d.starts_with(prefix)) found = found.empty() ? d : "(more than one)";
    }
    return found;
  }
};

struct UpdateEnv {
  vb::home_test::TempHome home;
  vb::fsutil_test::ScopedEnv pat{vb::brand::get().env("PAT"), "vqb_pat_demo.0123456789abcdef0123456789abcdef"};
  std::string slug{vb::brand::get().slug};
  std::string version{vb::brand::get().version};

  UpdateEnv() {
    home.write_config("gateway_url = \"" + home.origin() + "\"\n");
    home.gw().on(
        "POST", "/v1/auth/bridge/pat",
        Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
  }

  // A Linux release whose published digest its archive does not match.
  void publish(std::string release_version) {
    vq_test_gateway::bridge::ReleaseSpec spec;
    spec.version = std::move(release_version);
    spec.notes_url = "https://notes.example/r";
    spec.platform = "linux";
    spec.sha256 = std::string(64, '0');
    vq_test_gateway::bridge::serve_release(home.gw(), spec);
  }

  bool downloaded() {
    for (const auto& r : home.gw().requests()) {
      if (r.target.starts_with("/v1/bridge/download")) return true;
    }
    return false;
  }

  // Standard input is not a terminal under the test runner.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"quenvar-bridge", "update"});
    std::istringstream in(input);
    auto* old = std::cin.rdbuf(in.rdbuf());
    vb::obs::capture::Capture capture;
    testing::internal::CaptureStdout();
    Outcome o;
    o.status = vb::cli::run_launch(args, vb::cli::Launch{false});
    o.out = testing::internal::GetCapturedStdout();
    std::cin.rdbuf(old);
    for (const auto& e : capture.events()) {
      if (e.level == vb::obs::Level::Warn) o.diags.push_back(e.message);
    }
    return o;
  }
};

TEST(UpdateCommand, ReportsAndOnlyInstallsWhenAskedTo) {
  UpdateEnv env;
  env.publish("99.0.0");
  const std::string available =
      env.slug + " 99.0.0 is available (installed: " + env.version + ")\nrelease notes: https://notes.example/r\n";

  auto checked = env.run({"--check"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, available);
  EXPECT_FALSE(env.downloaded());

  auto unattended = env.run({}, "yes\n");
  EXPECT_EQ(unattended.status, 0);
  EXPECT_EQ(unattended.out, available + "cancelled\n");
  EXPECT_EQ(unattended.said("not a terminal"), "not a terminal; re-run with --yes to install unattended");
  EXPECT_FALSE(env.downloaded());

  // Here the running program (this test binary) is what would be replaced; a
  // download whose digest is not the published one never gets that far.
  auto refused = env.run({"-y"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.said("update failed: checksum mismatch: expected "), "");
  EXPECT_TRUE(env.downloaded());
}

TEST(UpdateCommand, UpToDateAndFailures) {
  UpdateEnv env;
  env.publish(env.version);
  auto current = env.run({});
  EXPECT_EQ(current.status, 0);
  EXPECT_EQ(current.out, env.slug + " " + env.version + " is up to date\n");

  env.home.gw().on("GET", "/v1/bridge/latest",
                   Reply::text(200, R"({"version":"2.1","sha256":"ab","size":1})", "application/json"));
  auto bad = env.run({"--check"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.said("update check failed: gateway advertised an unparseable version \"2.1\": "), "");

  env.home.gw().on("GET", "/v1/bridge/latest", Reply::text(503, "busy"));
  auto unavailable = env.run({"--check"});
  EXPECT_EQ(unavailable.status, 3);
  EXPECT_NE(unavailable.said("update check failed: "), "");
  EXPECT_EQ(unavailable.said("update check failed: update check failed"), "") << unavailable.said("update check");

  EXPECT_EQ(env.run({"--later"}).status, 64);
}

TEST(UpdateFlags, ReadsTheSwitches) {
  const std::vector<std::string> all{"--check", "-y"};
  auto both = cu::parse(all);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->check && both->yes);
  const std::vector<std::string> other{"--yes", "now"};
  EXPECT_EQ(cu::parse(other).error(), "unknown flag for `update`: now");
}

TEST(UpdatePrompt, AcceptsOnlyYes) {
  const std::pair<std::string, bool> answers[] = {
      {"  YES \n", true}, {"y\n", true}, {"yep\n", false}, {"\n", false}, {"", false}, {"no\n", false},
  };
  for (const auto& [typed, agreed] : answers) {
    std::istringstream in(typed);
    std::ostringstream out;
    EXPECT_EQ(cu::confirm("2.0.0", true, in, out), agreed) << typed;
    EXPECT_EQ(out.str(), "install 2.0.0? [y/N] ");
  }
  std::istringstream in("yes\n");
  std::ostringstream out;
  EXPECT_FALSE(cu::confirm("2.0.0", false, in, out));
  EXPECT_EQ(out.str(), "");
}

TEST(UpdateProgress, PrintsEachPercentageOnceAndEndsTheLineAtFull) {
  std::string written;
  cu::ProgressReporter shown(true, [&](std::string_view text) -> vb::fsutil::IoResult<> {
    written += text;
    return {};
  });
  for (std::uint64_t done : {0u, 1u, 1u, 2u, 50u, 100u, 120u}) shown(done, 100);
  EXPECT_EQ(written,
            "\rdownloading\u2026   0%\rdownloading\u2026   1%\rdownloading\u2026   2%"
            "\rdownloading\u2026  50%\rdownloading\u2026 100%\n");
  EXPECT_EQ(cu::percent(5, 0), 0);

  std::string nothing;
  cu::ProgressReporter hidden(false, [&](std::string_view text) -> vb::fsutil::IoResult<> {
    nothing += text;
    return {};
  });
  hidden(50, 100);
  EXPECT_EQ(nothing, "");
}

}  // namespace
