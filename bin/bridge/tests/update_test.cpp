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

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <boost/json/serialize.hpp>

#include "home_test_support.hpp"
#include "program_run_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace up = veltranquist_bridge::update;
namespace tools = veltranquist_bridge::config::store::tools;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vq_test_gateway::bridge::ReleaseSpec;
using vq_test_gateway::bridge::TarEntry;

// A start of a detached program that only records the words it was given.
auto recording_start(std::vector<std::vector<std::string>>& started) {
  // Holds the caller's vector by reference, so that vector must outlive each platform the function
  // is stored in. Both fixtures declare started before platform for this reason.
  return [&started](const std::string& program,
                    const std::vector<std::string>& args) -> std::expected<long, vb::fsutil::IoError> {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    started.push_back(words);
    // A fixed process id for the caller; no process is started.
    return 4242;
  };
}

// How each scripted tool answers; a missing entry exits 0.
struct ToolScript {
  // Having a value at all makes the scripted codesign refuse the app; left empty, the check
  // passes.
  std::optional<int> codesign_status;
  std::optional<int> spctl_status;
  bool copy_fails = false;
  bool copy_unavailable = false;
  bool archive_without_app = false;
};

// Runs the engine on an application folder inside a temporary home. The paths are built from one
// another in declaration order, so home has to come first and exe last. Tests steer a run by
// changing members such as exe, script or platform, not by building a new fixture.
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
    // Reads exe at each call, so a test can move the running program by assigning the member after
    // SetUp.
    platform.executable = [this]() -> std::expected<fs::path, std::error_code> { return exe; };
    platform.start = recording_start(started);
    platform.instance_lock = home.dir.path() / "lock" / "bridge.lock";
    // Reads script when a tool is called, not when the responder is set, which lets one test go
    // through several scripts with the same runner.
    runner->set_responder([this](const tools::FakeToolRunner::Call& call) -> tools::ToolResult {
      const auto& a = call.args;
      auto fail = [](std::string err) { return tools::ToolOutput{1, "", std::move(err)}; };
      if (call.program == "/usr/bin/ditto" && a.size() == 4 && a[0] == "-x") {
        // Without an app the same files go under README, so the archive unpacks well but holds no
        // folder ending in .app.
        const fs::path app = fs::path(a[3]) / (script.archive_without_app ? "README" : "New.app");
        fs::create_directories(app / "Contents" / "MacOS");
        // The program inside the new app is the archive's bytes, so reading exe after an update
        // shows which download was installed.
        spit(app / "Contents" / "MacOS" / "bridge", slurp(a[2]));
        return tools::ToolOutput{};
      }
      if (call.program == "/usr/bin/ditto" && a.size() == 2) {
        // An error here means that the tool could not be started. That is a different failure from
        // a tool that ran and exited with 1, and the engine words the two differently.
        if (script.copy_unavailable) return std::unexpected(tools::tool_unavailable("ditto"));
        fs::create_directories(a[1]);
        if (script.copy_fails) {
          // The disk fills part way through: some of the new bundle is there.
          fs::create_directories(fs::path(a[1]) / "Contents");
          spit(fs::path(a[1]) / "Contents" / "Info.plist", "<plist");
          // The blanks and the newline around the text are deliberate: the expected message ends
          // in plain "disk full", so the engine has to trim what a tool prints.
          return fail("  disk full \n");
        }
        fs::copy(a[0], a[1], fs::copy_options::recursive);
        return tools::ToolOutput{};
      }
      if (call.program == "/usr/bin/codesign" && script.codesign_status)
        return fail("code object is not signed at all");
      if (call.program == "/usr/sbin/spctl" && script.spctl_status) return fail("rejected");
      return tools::ToolOutput{};
    });
  }

  // Builds the release the engine is told about, apart from what the gateway serves. A digest set
  // in the spec is taken as it is, even when it does not fit the archive; otherwise the digest is
  // computed from the archive's bytes.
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
    // run returns only once the update has finished, so the local client and the callback that
    // holds the progress pointer stay alive for as long as the engine uses them.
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
    // With an error code a missing folder gives an empty list instead of throwing, so an update
    // refused before the folder was made also counts as leaving nothing behind.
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
  // toupper takes an int that must fit an unsigned char, hence the cast before the call.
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
  // The last report has to be the full size: "new build bytes" is 15 bytes, so 15 of 15.
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{15}, std::uint64_t{15}));

  std::vector<std::string> programs;
  // Keeps the program and its first argument, enough to tell unpacking from copying, which are
  // both ditto. The order matters: the signature and Gatekeeper checks look at the unpacked app
  // before it is copied next to the old one's place.
  for (const auto& c : runner->calls()) programs.push_back(c.program + " " + c.args.front());
  EXPECT_EQ(programs,
            (std::vector<std::string>{"/usr/bin/ditto -x", "/usr/bin/codesign --verify", "/usr/sbin/spctl --assess",
                                      "/usr/bin/ditto " + (update_dir() / "update-99.1.unpack" / "New.app").string()}));
}

TEST_F(UpdateEngineTest, ATamperedArchiveIsRefusedAndNothingIsReplaced) {
  // A release that publishes no digest vouches for no bytes at all.
  for (const std::string published :
       {vq_test_gateway::bridge::sha256_hex("the bytes that were signed off"), std::string()}) {
    SCOPED_TRACE(published);
    ReleaseSpec spec;
    spec.archive = "tampered bytes";
    spec.sha256 = published;

    // The gateway serves the tampered bytes while the release names another digest, so the refusal
    // must come from hashing what was received. The message carries both digests, the published
    // one first.
    auto refused = apply(spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "checksum mismatch: expected " + published + ", got " +
                                             vq_test_gateway::bridge::sha256_hex("tampered bytes"));
    EXPECT_EQ(slurp(exe), "old build");
    EXPECT_TRUE(runner->calls().empty());       // never unpacked, never run
    EXPECT_TRUE(update_dir_entries().empty());  // the temporary file is gone
  }
}

TEST_F(UpdateEngineTest, ADownloadCutShortLeavesNoPartialFile) {
  ReleaseSpec spec;
  spec.archive = "new build bytes";
  // The gateway closes the connection part way through the archive.
  vq_test_gateway::Reply cut{200, {{"content-type", "application/zip"}}};
  // Chunked framing announces no total length, so the break shows only in the missing last chunk.
  // Seven of the fifteen bytes arrive before it.
  cut.framing = vq_test_gateway::Reply::Framing::Chunked;
  cut.pieces = {"new ", "bui"};
  cut.end = vq_test_gateway::Reply::End::BreakOff;
  // Queued before apply sets up the normal release, and it must still be the answer to the first
  // download request.
  home.gw().once("GET", "/v1/bridge/download/macos", std::move(cut));

  auto failed = apply(spec);
  ASSERT_FALSE(failed);
  // The broken transfer is reported as such and not as a wrong digest, so the partial bytes are
  // not judged as if they were the whole archive.
  EXPECT_TRUE(failed.error().is<up::UpdateError::Download>()) << failed.error().message();
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_TRUE(runner->calls().empty());
  // Every failed attempt would otherwise leave a partial file of its own behind.
  EXPECT_TRUE(update_dir_entries().empty());
}

TEST_F(UpdateEngineTest, ARefusedDownloadIsTheGatewaysAnswerNotABadDigest) {
  ReleaseSpec spec;
  spec.archive = "new build bytes";
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  // A redirect is no archive either: nothing follows it, and its body is not the build.
  for (const auto& c : {Case{403, "forbidden", "gateway rejected the download: status=403: forbidden"},
                        Case{302, "", "gateway rejected the download: status=302: no response body"}}) {
    SCOPED_TRACE(c.status);
    vq_test_gateway::bridge::serve_release(home.gw(), spec);
    // This single answer replaces the good archive served just above. Had the engine hashed the
    // body whatever the status, the error would be a checksum mismatch instead of Status, and the
    // user would not see what the gateway said.
    home.gw().once("GET", "/v1/bridge/download/macos", vq_test_gateway::Reply::text(c.status, c.body));
    auto client = home.client();
    auto refused = home.run(up::apply(client, "bearer-1", release_of(spec), {}, platform));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<up::UpdateError::Status>()) << refused.error().message();
    // The body is quoted after the status; an empty one, as with the 302, is spelled out as "no
    // response body".
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(slurp(exe), "old build");
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(update_dir_entries().empty());
  }
}

TEST_F(UpdateEngineTest, AReleaseVersionThatIsNoVersionNamesNoFile) {
  ReleaseSpec spec;
  // The version becomes part of file names such as update-2.0.0-macos, so this one would lead out
  // of the update folder. It has to parse as a version before a name is built from it or a request
  // is sent.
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
  // The cases follow the order of the install: find the app, check its signature, ask Gatekeeper,
  // copy. A copy that ran and failed is reported as an unpacking failure with the tool's text,
  // while a copy tool that could not start is reported as an installing failure.
  const std::vector<Case> cases = {
      {"no app", {.archive_without_app = true}, "unpacking the download failed: the archive contains no .app bundle"},
      {"unsigned",
       {.codesign_status = 1},
       "signature verification failed: the downloaded app is not validly signed: code object is not signed at all"},
      {"gatekeeper",
       {.spctl_status = 3},
       "signature verification failed: the downloaded app was rejected by Gatekeeper: rejected"},
      {"copy fails",
       {.copy_fails = true},
       "unpacking the download failed: ditto failed to install the new bundle: disk full"},
      {"copy cannot run",
       {.copy_unavailable = true},
       "installing the new bundle failed: could not run ditto: ditto is not available on this system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    // The archive is put in place by hand and install::apply is called directly, so no download or
    // digest check takes part. The unpack folder takes the archive's name up to its last dot:
    // update-2.0.0-macos goes with update-2.0.unpack.
    const fs::path archive = update_dir() / "update-2.0.0-macos";
    fs::create_directories(update_dir());
    spit(archive, "new build");
    // A leftover of an earlier crash is cleared first.
    fs::create_directories(update_dir() / "update-2.0.unpack" / "Stale.app");

    auto result = up::install::apply(archive, bundle, "2.0.0", platform);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(slurp(exe), "old build");
    // For the failed copy this also shows that the half-written bundle was removed, since the
    // responder had already put an Info.plist into it.
    EXPECT_EQ(apps_entries(), std::vector<fs::path>{"Bridge.app"});
    EXPECT_FALSE(fs::exists(update_dir() / "update-2.0.unpack"));
    EXPECT_TRUE(fs::exists(archive));  // the verified archive stays for the next try
  }
}

TEST_F(UpdateEngineTest, WithoutTheSystemToolsNothingIsInstalled) {
  // Swaps the scripted runner for the real one. The expected text holds only where /usr/bin/ditto
  // does not exist, so this test needs a system other than macOS. The download and its digest pass
  // first; the failure comes at unpacking.
  platform.tools = tools::system_tool_runner();
  auto result = apply(ReleaseSpec{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "unpacking the download failed: could not run ditto: /usr/bin/ditto is not available on this system");
  EXPECT_EQ(slurp(exe), "old build");
}

TEST_F(UpdateEngineTest, PreflightRefusesWhatCannotReplaceItself) {
  // Moves the running program out of the bundle that SetUp made. No folder above it ends in .app,
  // so there is no bundle to replace.
  exe = home.dir.path() / "bin" / "bridge";
  fs::create_directories(exe.parent_path());
  spit(exe, "bare");
  auto bare = up::install::preflight(platform);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "could not locate the running application bundle: " + exe.string() +
                                        " is not inside a .app; a bare binary must be updated with the CLI");
  // The full update must refuse with the same kind of error as the preflight, although a release
  // is being served and could be downloaded.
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
  // The marker lies beside the instance lock and holds this process's id as plain digits with no
  // newline, so the text is compared whole.
  EXPECT_EQ(slurp(home.dir.path() / "lock" / "bridge.handoff"), std::to_string(::getpid()));

  exe = home.dir.path() / "bridge";
  spit(exe, "bare");
  // Outside a .app the path to relaunch is the program itself; inside one it is the bundle folder.
  EXPECT_EQ(up::installed_path(platform).value(), exe);
  ASSERT_TRUE(up::spawn_successor(exe, platform));
  // A bundle is started through open with -n, which asks for a new instance even though this one
  // is still running. A bare program is started directly with no arguments.
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/usr/bin/open", "-n", bundle.string()}, {exe.string()}}));

  // Stands for a start that the system refuses. The error has to reach the caller, which must not
  // take the successor as running.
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
  // The second argument is the download to keep. The older archive and the interrupted .tmp file
  // go, while the unpack folder stays, because only files are pruned here.
  up::download::prune_superseded(update_dir(), update_dir() / "update-2.0.0-macos");
  auto entries = update_dir_entries();
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{"update-1.0.unpack", "update-2.0.0-macos"}));
}

TEST(UpdateCompare, OrdersReleasesAgainstTheBuild) {
  struct Case {
    const char* release;
    const char* build;
    std::string answer;  // "current", "available" or the error text
  };
  // Versions compare by number, not as text: 1.10.0 is newer than 1.9.9. A pre-release comes
  // before its release, so 1.2.3-rc.1 is no update for 1.2.3, but the reverse is. An older release
  // counts as current, so no downgrade is offered. Two parts such as 1.2 are not a version, and
  // the error tells whether the release or the build was at fault.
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
  // The texts are compared exactly, so the order of the members counts as well as their values. A
  // missing notes address leaves its member out and is not written as null.
  const std::pair<S, std::string> cases[] = {
      {S{}, R"({"phase":"unknown"})"},
      {S::from_status({up::UpdateStatus::UpToDate{}}), R"({"phase":"current"})"},
      {S::from_status({up::UpdateStatus::Available{"2.0.0", std::nullopt}}),
       R"({"phase":"available","version":"2.0.0"})"},
      {S::Available{"2.0.0", "https://n.example"},
       R"({"phase":"available","version":"2.0.0","notes_url":"https://n.example"})"},
      {S::Downloading{"2.0.0", 42}, R"({"phase":"downloading","version":"2.0.0","percent":42})"},
      {S::Installing{"2.0.0"}, R"({"phase":"installing","version":"2.0.0"})"},
      {S::Ready{"2.0.0"}, R"({"phase":"ready","version":"2.0.0"})"},
      {S::Failed{"boom"}, R"({"phase":"failed","message":"boom"})"},
  };
  for (const auto& [state, json] : cases) {
    EXPECT_EQ(boost::json::serialize(state.to_json()), json);
    // version() must have a value in just those states whose JSON carries a version: available,
    // downloading, installing and ready. The quotes in the search keep it to the member's name.
    const bool versioned = json.find("\"version\"") != std::string::npos;
    EXPECT_EQ(state.version().has_value(), versioned) << json;
  }
}

TEST(UpdateCheck, AsksTheGatewayForThePlatformsRelease) {
  vb::home_test::TempHome home;
  ReleaseSpec spec;
  spec.notes_url = "https://notes.example/99";
  vq_test_gateway::bridge::serve_release(home.gw(), spec);
  auto client = home.client();
  // A default Platform stands for macOS, as the request's platform=macos shows.
  up::Platform mac;
  auto got = home.run(up::check(client, "b", mac));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(home.gw().requests().back().target, "/v1/bridge/latest?platform=macos");
  const auto* available = std::get_if<up::UpdateStatus::Available>(&got->status.value);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->version, "99.0.0");
  EXPECT_EQ(available->notes_url, "https://notes.example/99");

  // This build asks for its own system's.
  ASSERT_TRUE(home.run(up::check(client, "b")));
  // The expected linux ties this test to a Linux build.
  EXPECT_EQ(home.gw().requests().back().target, "/v1/bridge/latest?platform=linux");

  // Replaces the release answer set up above, so the same call now fails with the gateway's 500.
  home.gw().on("GET", "/v1/bridge/latest", vq_test_gateway::Reply::text(500, "down"));
  auto failed = home.run(up::check(client, "b", mac));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("update check failed: ")) << failed.error().message();
}

// Linux: the release archive holds the program itself; the running program is
// a script here, replaced by the script the gateway publishes, and the new
// program's `--version` answer is really run.
class LinuxUpdateTest : public testing::Test {
 protected:
  vb::home_test::TempHome home;
  // Declared before program and old_build because both are built from it: the program's file name
  // must equal the brand's slug, and script_answering puts it in the version line.
  const std::string name{vb::brand::get().slug};
  fs::path bin = home.dir.path() / "bin";
  fs::path program = bin / name;
  std::shared_ptr<tools::FakeToolRunner> runner = std::make_shared<tools::FakeToolRunner>();
  std::vector<std::vector<std::string>> started;
  up::Platform platform;
  std::string old_build = script_answering("0.0.1");

  void SetUp() override {
    fs::create_directories(bin);
    spit(program, old_build);
    // Adds up to mode 0755: all for the owner, read and execute for group and others. The later
    // tests compare against it to see that an update or a rollback keeps the mode.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    platform.os = up::Os::Linux;
    platform.tools = runner;
    platform.executable = [this]() -> std::expected<fs::path, std::error_code> { return program; };
    platform.start = recording_start(started);
    platform.instance_lock = home.dir.path() / "lock" / "bridge.lock";
    // Each run is real: the script answers for itself.
    runner->set_responder([this](const tools::FakeToolRunner::Call& call) -> tools::ToolResult {
      std::vector<std::string> argv{call.program};
      argv.insert(argv.end(), call.args.begin(), call.args.end());
      // The child gets only this PATH and not the test's own environment. Its status and both
      // outputs are passed on unchanged, so the engine judges a real exit.
      auto ran = vb::program_test::run_program(home.dir.path(), argv, {"PATH=/usr/bin:/bin"});
      return tools::ToolOutput{ran.status, ran.out, ran.err};
    });
  }

  std::string script_answering(const std::string& version) const {
    return "#!/bin/sh\necho '" + name + " " + version + " (0000000, 2026-12-19)'\n";
  }
  // The archive as a release publishes it: the program inside a versioned folder.
  static std::string archive_of(const std::string& path, const std::string& bytes,
                                TarEntry::Type type = TarEntry::Type::File, std::string link = {}) {
    // An archive with a single entry. The link target matters only for entries of a link type.
    return vq_test_gateway::bridge::tar_gz({{path, bytes, type, std::move(link)}});
  }
  ReleaseSpec linux_release(std::string archive, std::string version = "99.1.0") const {
    ReleaseSpec spec;
    spec.version = std::move(version);
    spec.platform = "linux";
    spec.archive = std::move(archive);
    spec.piece_size = 4096;
    return spec;
  }
  up::UpdateResult<fs::path> apply(const ReleaseSpec& spec) {
    vq_test_gateway::bridge::serve_release(home.gw(), spec);
    auto client = home.client();
    up::Release r;
    r.version = spec.version;
    r.sha256 = spec.sha256.value_or(vq_test_gateway::bridge::sha256_hex(spec.archive));
    r.size = spec.archive.size();
    return home.run(up::apply(client, "bearer-1", r, {}, platform));
  }
  std::vector<fs::path> bin_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(bin)) out.push_back(e.path().filename());
    return out;
  }
  bool update_dir_empty() const {
    std::error_code ec;
    // is_empty answers false when the folder cannot be read, so a missing update folder does not
    // pass as empty here, unlike update_dir_entries in the other fixture.
    return fs::is_empty(vb::config::paths::dirs::bridge_update_dir().value(), ec);
  }
};

TEST_F(LinuxUpdateTest, ReplacesTheRunningProgramWithTheVerifiedRelease) {
  const std::string new_build = script_answering("99.1.0");
  // The program sits one folder down, in a folder named after the version, so the engine has to
  // find it by name inside the archive.
  auto installed = apply(linux_release(archive_of(name + "-99.1.0/" + name, new_build)));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, program);
  EXPECT_EQ(slurp(program), new_build);
  EXPECT_EQ(vb::fsutil_test::mode_of(program), 0755u);    // the old program's mode
  EXPECT_EQ(bin_entries(), std::vector<fs::path>{name});  // no staged copy, no backup
  EXPECT_TRUE(update_dir_empty());
  EXPECT_EQ(home.gw().requests().back().target, "/v1/bridge/download/linux");
  // Checked before it took the old one's place, and again where it now is.
  const auto calls = runner->calls();
  // Two runs of --version: the first on the staged copy under another path, the second on the
  // program's own path after the swap.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].program, program.string());
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].program, program.string());
  EXPECT_EQ(vb::program_test::run_program(home.dir.path(), {program.string(), "--version"}, {}).out,
            name + " 99.1.0 (0000000, 2026-12-19)\n");
}

TEST_F(LinuxUpdateTest, ACorruptedDownloadIsRefusedAndTheOldProgramKept) {
  auto spec = linux_release(archive_of(name, script_answering("99.1.0")));
  // A digest of other bytes. The archive itself is well formed, so only the digest check can
  // refuse it.
  spec.sha256 = vq_test_gateway::bridge::sha256_hex("the archive that was published");
  auto refused = apply(spec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<up::UpdateError::ChecksumMismatch>()) << refused.error().message();
  EXPECT_EQ(slurp(program), old_build);
  EXPECT_TRUE(runner->calls().empty());  // never unpacked, never run
  EXPECT_EQ(bin_entries(), std::vector<fs::path>{name});
  EXPECT_TRUE(update_dir_empty());
}

TEST_F(LinuxUpdateTest, ANewProgramThatFailsIsRefusedOrRolledBack) {
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
    std::size_t runs;  // of --version: 2 when it was in place and rolled back
  };
  // The script looks at its own path: with .tmp. in it, it answers as 99.1.0, otherwise it exits
  // with 3. The staged copy therefore passes the first check, is swapped in, fails the second and
  // has to be rolled back. Its answer lacks the part in brackets, so name and version are enough
  // to pass.
  const std::string staged_only =  // answers only while it is not yet at the program's path
      "#!/bin/sh\ncase \"$0\" in *.tmp.*) echo '" + name + " 99.1.0';; *) echo 'cannot start' >&2; exit 3;; esac\n";
  // The run counts show how far each case gets: 0 when the archive is refused before anything
  // runs, 1 when the staged copy fails, 2 when the failure comes only after the swap.
  const std::vector<Case> cases = {
      {"fails to start", archive_of(name, "#!/bin/sh\necho 'broken build' >&2\nexit 1\n"),
       "failed its check: --version exited with status 1: broken build", 1},
      {"another version", archive_of(name, script_answering("98.0.0")),
       "failed its check: --version answers \"" + name + " 98.0.0 (0000000, 2026-12-19)\", not \"" + name + " 99.1.0\"",
       1},
      {"fails where it is installed", archive_of(name, staged_only),
       "failed its check: --version exited with status 3: cannot start", 2},
      {"no program", archive_of("README", "read me"),
       "unpacking the download failed: the archive contains no " + name + " program", 0},
      {"a link", archive_of(name, "", TarEntry::Type::Symlink, "/bin/sh"),
       "unpacking the download failed: the archive's " + name + " is not a regular file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The runner gathers calls over the whole test, so each case counts from where the last one
    // ended.
    const std::size_t before = runner->calls().size();
    auto refused = apply(linux_release(c.archive));
    EXPECT_EQ(runner->calls().size() - before, c.runs);
    ASSERT_FALSE(refused);
    // Only the end is compared, as the text before it can name a path that differs from run to
    // run.
    EXPECT_TRUE(refused.error().message().ends_with(c.message)) << refused.error().message();
    EXPECT_EQ(slurp(program), old_build);
    // After a rollback the old program must be back with its bytes and its mode, or it could no
    // longer be started.
    EXPECT_EQ(vb::fsutil_test::mode_of(program), 0755u);
    EXPECT_EQ(bin_entries(), std::vector<fs::path>{name});
  }
}

TEST_F(LinuxUpdateTest, ThePlainProgramIsWhatIsReplacedAndRelaunched) {
  // On Linux a program outside any .app is a valid target, and preflight returns its own path; on
  // macOS the same layout is refused.
  EXPECT_EQ(up::install::preflight(platform).value(), program);
  EXPECT_EQ(up::installed_path(platform).value(), program);
  ASSERT_TRUE(up::spawn_successor(program, platform));
  // Started bare it would run `run`; the desktop comes back as the desktop.
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{program.string(), "gui"}}));

  program = "/proc/" + name;  // even root cannot create files in /proc
  auto locked = up::install::preflight(platform);
  ASSERT_FALSE(locked);
  // The advice differs from the macOS text: it names the program file and speaks of its owner, not
  // of moving an app.
  EXPECT_EQ(locked.error().message(), "/proc/" + name +
                                          " is not writable; run the update as the user who owns it (for example "
                                          "with sudo) \u2014 it cannot update itself where it is");
}

}  // namespace
