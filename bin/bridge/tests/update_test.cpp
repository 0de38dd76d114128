// The self-update engine against the local test gateway, with the operating
// system's tools scripted: the archive "unpacks" into an application whose
// payload is the archive's bytes, and the copy tool copies folders.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <vq_test_gateway/bridge_content.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <boost/json/serialize.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace up = veltranquist_bridge::update;
namespace tools = veltranquist_bridge::config::store::tools;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vq_test_gateway::bridge::ReleaseSpec;

// How each scripted tool answers; a missing entry exits 0.
struct ToolScript {
  std::optional<int> codesign_status;
  std::optional<int> spctl_status;
  bool copy_fails = false;
  bool copy_unavailable = false;
  bool archive_without_app = false;
};

class UpdateEngineTest : public testing::Test {
 protected:
  vb::home_test::TempHome home;
  fs::path apps = home.dir.path() / "Applications";
  fs::path bundle = apps / "Bridge.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "bridge";
  std::shared_ptr<tools::FakeToolRunner> runner = std::make_shared<tools::FakeToolRunner>();
  std::vector<std::vector<std::string>> started;
  ToolScript script;
  up::Platform platform;

  void SetUp() override {
    fs::create_directories(exe.parent_path());
    spit(exe, "old build");
    platform.tools = runner;
    platform.executable = [this]() -> std::expected<fs::path, std::error_code> { return exe; };
    platform.start = [this](const std::string& program,
                            const std::vector<std::string>& args) -> std::expected<long, vb::fsutil::IoError> {
      std::vector<std::string> words{program};
      words.insert(words.end(), args.begin(), args.end());
      started.push_back(words);
      return 4242;
    };
    platform.instance_lock = home.dir.path() / "lock" / "bridge.lock";
    runner->set_responder([this](const tools::FakeToolRunner::Call& call) -> tools::ToolResult {
      const auto& a = call.args;
      auto fail = [](std::string err) { return tools::ToolOutput{1, "", std::move(err)}; };
      if (call.program == "/usr/bin/ditto" && a.size() == 4 && a[0] == "-x") {
        const fs::path app = fs::path(a[3]) / (script.archive_without_app ? "README" : "New.app");
        fs::create_directories(app / "Contents" / "MacOS");
        spit(app / "Contents" / "MacOS" / "bridge", slurp(a[2]));
        return tools::ToolOutput{};
      }
      if (call.program == "/usr/bin/ditto" && a.size() == 2) {
        if (script.copy_unavailable) return std::unexpected(tools::tool_unavailable("ditto"));
        fs::create_directories(a[1]);
        if (script.copy_fails) return fail("  disk full \n");
        fs::copy(a[0], a[1], fs::copy_options::recursive);
        return tools::ToolOutput{};
      }
      if (call.program == "/usr/bin/codesign" && script.codesign_status) return fail("code object is not signed at all");
      if (call.program == "/usr/sbin/spctl" && script.spctl_status) return fail("rejected");
      return tools::ToolOutput{};
    });
  }

  up::Release release_of(const ReleaseSpec& spec) {
    up::Release r;
    r.version = spec.version;
    r.sha256 = spec.sha256.value_or(vq_test_gateway::bridge::sha256_hex(spec.archive));
    r.size = spec.archive.size();
    return r;
  }

  up::UpdateResult<fs::path> apply(const ReleaseSpec& spec,
                                   std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr) {
    vq_test_gateway::bridge::serve_release(home.gw(), spec);
    auto client = home.client();
    return home.run(up::apply(
        client, "bearer-1", release_of(spec),
        [progress](std::uint64_t done, std::uint64_t total) {
          if (progress) progress->emplace_back(done, total);
        },
        platform));
  }

  fs::path update_dir() const { return vb::config::paths::dirs::bridge_update_dir().value(); }
  std::vector<fs::path> update_dir_entries() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(update_dir(), ec)) out.push_back(e.path().filename());
    return out;
  }
  std::vector<fs::path> apps_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(apps)) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(UpdateEngineTest, InstallsAVerifiedReleaseInPlaceOfTheBundle) {
  ReleaseSpec spec;
  spec.version = "99.1.0";
  spec.archive = "new build bytes";
  // A digest published in upper case is the same digest.
  std::string upper = vq_test_gateway::bridge::sha256_hex(spec.archive);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spec.sha256 = upper;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  auto installed = apply(spec, &progress);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, bundle);
  EXPECT_EQ(slurp(exe), "new build bytes");
  // Nothing is left beside the bundle nor in the update folder.
  EXPECT_EQ(apps_entries(), std::vector<fs::path>{"Bridge.app"});
  EXPECT_TRUE(update_dir_entries().empty());

  const auto requests = home.gw().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/bridge/download/macos");
  EXPECT_EQ(requests.back().header("authorization"), "Bearer bearer-1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{15}, std::uint64_t{15}));

  std::vector<std::string> programs;
  for (const auto& c : runner->calls()) programs.push_back(c.program + " " + c.args.front());
  EXPECT_EQ(programs, (std::vector<std::string>{"/usr/bin/ditto -x", "/usr/bin/codesign --verify",
                                                "/usr/sbin/spctl --assess", "/usr/bin/ditto " +
                                                    (update_dir() / "update-99.1.unpack" / "New.app").string()}));
}

TEST_F(UpdateEngineTest, ATamperedArchiveIsRefusedAndNothingIsReplaced) {
  ReleaseSpec spec;
  spec.archive = "tampered bytes";
  spec.sha256 = vq_test_gateway::bridge::sha256_hex("the bytes that were signed off");

  auto refused = apply(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "checksum mismatch: expected " + *spec.sha256 + ", got " +
                                           vq_test_gateway::bridge::sha256_hex("tampered bytes"));
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_TRUE(runner->calls().empty());       // never unpacked, never run
  EXPECT_TRUE(update_dir_entries().empty());  // the temporary file is gone
}

TEST_F(UpdateEngineTest, AReleaseVersionThatIsNoVersionNamesNoFile) {
  ReleaseSpec spec;
  spec.version = "../../escape";
  auto refused = apply(spec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("gateway advertised an unparseable version \"../../escape\": "));
  EXPECT_TRUE(home.gw().requests().empty());
  EXPECT_EQ(slurp(exe), "old build");
}

TEST_F(UpdateEngineTest, InstallFailuresLeaveTheOldBundle) {
  struct Case {
    const char* name;
    ToolScript script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no app", {.archive_without_app = true}, "unpacking the download failed: the archive contains no .app bundle"},
      {"unsigned", {.codesign_status = 1},
       "signature verification failed: the downloaded app is not validly signed: code object is not signed at all"},
      {"gatekeeper", {.spctl_status = 3},
       "signature verification failed: the downloaded app was rejected by Gatekeeper: rejected"},
      {"copy fails", {.copy_fails = true},
       "unpacking the download failed: ditto failed to install the new bundle: disk full"},
      {"copy cannot run", {.copy_unavailable = true},
       "installing the new bundle failed: could not run ditto: ditto is not available on this system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    const fs::path archive = update_dir() / "update-2.0.0-macos";
    fs::create_directories(update_dir());
    spit(archive, "new build");
    // A leftover of an earlier crash is cleared first.
    fs::create_directories(update_dir() / "update-2.0.unpack" / "Stale.app");

    auto result = up::install::apply(archive, bundle, platform);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(slurp(exe), "old build");
    EXPECT_EQ(apps_entries(), std::vector<fs::path>{"Bridge.app"});
    EXPECT_FALSE(fs::exists(update_dir() / "update-2.0.unpack"));
    EXPECT_TRUE(fs::exists(archive));  // the verified archive stays for the next try
  }
}

TEST_F(UpdateEngineTest, WithoutTheSystemToolsNothingIsInstalled) {
  platform.tools = tools::system_tool_runner();
  auto result = apply(ReleaseSpec{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "unpacking the download failed: could not run ditto: /usr/bin/ditto is not available on this system");
  EXPECT_EQ(slurp(exe), "old build");
}

TEST_F(UpdateEngineTest, PreflightRefusesWhatCannotReplaceItself) {
  exe = home.dir.path() / "bin" / "bridge";
  fs::create_directories(exe.parent_path());
  spit(exe, "bare");
  auto bare = up::install::preflight(platform);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "could not locate the running application bundle: " + exe.string() +
                                        " is not inside a .app; a bare binary must be updated with the CLI");
  auto apply_bare = apply(ReleaseSpec{});
  ASSERT_FALSE(apply_bare);
  EXPECT_TRUE(apply_bare.error().is<up::UpdateError::LocateInstall>());
  EXPECT_TRUE(home.gw().requests().empty());  // refused before any network use

  // Even root cannot create files in /proc.
  exe = "/proc/Bridge.app/Contents/MacOS/bridge";
  auto locked = up::install::preflight(platform);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "/proc/Bridge.app is not writable; quit the app, drag it into /Applications (enter an administrator "
            "password if asked) and open it from there \u2014 it cannot update itself where it is");
}

TEST_F(UpdateEngineTest, RelaunchLeavesTheHandoffMarkerAndStartsTheSuccessor) {
  ASSERT_EQ(up::installed_path(platform).value(), bundle);
  ASSERT_TRUE(up::spawn_successor(bundle, platform));
  EXPECT_EQ(slurp(home.dir.path() / "lock" / "bridge.handoff"), std::to_string(::getpid()));

  exe = home.dir.path() / "bridge";
  spit(exe, "bare");
  EXPECT_EQ(up::installed_path(platform).value(), exe);
  ASSERT_TRUE(up::spawn_successor(exe, platform));
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/usr/bin/open", "-n", bundle.string()}, {exe.string()}}));

  platform.start = [](const std::string&, const std::vector<std::string>&) -> std::expected<long, vb::fsutil::IoError> {
    return std::unexpected(vb::fsutil::IoError::from_errno(ENOENT));
  };
  auto failed = up::spawn_successor(exe, platform);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("relaunch failed: "));
}

TEST_F(UpdateEngineTest, PruningKeepsOnlyTheNewestDownloadAndFolders) {
  fs::create_directories(update_dir() / "update-1.0.unpack");
  spit(update_dir() / "update-1.0.0-macos", "older");
  spit(update_dir() / "update-1.0.0-macos.tmp.1.2", "interrupted");
  spit(update_dir() / "update-2.0.0-macos", "newer");
  up::download::prune_superseded(update_dir(), update_dir() / "update-2.0.0-macos");
  auto entries = update_dir_entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{"update-1.0.unpack", "update-2.0.0-macos"}));
}

TEST(UpdateCompare, OrdersReleasesAgainstTheBuild) {
  struct Case {
    const char* release;
    const char* build;
    std::string answer;  // "current", "available" or the error text
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", "current"},
      {"1.2.2", "1.2.3", "current"},
      {"1.2.3-rc.1", "1.2.3", "current"},
      {"1.10.0", "1.9.9", "available"},
      {"1.2.3", "1.2.3-rc.1", "available"},
      {"1.2", "1.0.0", "gateway advertised an unparseable version \"1.2\": "},
      {"1.2.3", "dev", "this build carries an unparseable version \"dev\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release + std::string(" vs ") + c.build);
    up::Release r;
    r.version = c.release;
    r.notes_url = "https://notes.example/1";
    auto got = up::compare(c.build, r);
    if (c.answer == "current" || c.answer == "available") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->available(), c.answer == "available");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.answer)) << got.error().message();
    }
  }
}

TEST(UpdateUiState, WritesThePhaseFirst) {
  using S = up::UpdateUiState;
  const std::pair<S, std::string> cases[] = {
      {S{}, R"({"phase":"unknown"})"},
      {S::from_status({up::UpdateStatus::UpToDate{}}), R"({"phase":"current"})"},
      {S::from_status({up::UpdateStatus::Available{"2.0.0", std::nullopt}}), R"({"phase":"available","version":"2.0.0"})"},
      {S::Available{"2.0.0", "https://n.example"}, R"({"phase":"available","version":"2.0.0","notes_url":"https://n.example"})"},
      {S::Downloading{"2.0.0", 42}, R"({"phase":"downloading","version":"2.0.0","percent":42})"},
      {S::Installing{"2.0.0"}, R"({"phase":"installing","version":"2.0.0"})"},
      {S::Ready{"2.0.0"}, R"({"phase":"ready","version":"2.0.0"})"},
      {S::Failed{"boom"}, R"({"phase":"failed","message":"boom"})"},
  };
  for (const auto& [state, json] : cases) {
    EXPECT_EQ(boost::json::serialize(state.to_json()), json);
    const bool versioned = json.find("\"version\"") != std::string::npos;
    EXPECT_EQ(state.version().has_value(), versioned) << json;
  }
}

TEST(UpdateCheck, AsksTheGatewayForTheMacosRelease) {
  vb::home_test::TempHome home;
  ReleaseSpec spec;
  spec.notes_url = "https://notes.example/99";
  vq_test_gateway::bridge::serve_release(home.gw(), spec);
  auto client = home.client();
  auto got = home.run(up::check(client, "b"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(home.gw().requests().back().target, "/v1/bridge/latest?platform=macos");
  const auto* available = std::get_if<up::UpdateStatus::Available>(&got->status.value);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->version, "99.0.0");
  EXPECT_EQ(available->notes_url, "https://notes.example/99");

  home.gw().on("GET", "/v1/bridge/latest", vq_test_gateway::Reply::text(500, "down"));
  auto failed = home.run(up::check(client, "b"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("update check failed: ")) << failed.error().message();
}

}  // namespace
