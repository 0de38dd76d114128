// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/update.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_models/modules/api_paths.hpp>
#include <veltranquist_models/semver.hpp>

// Takes an installed program from one release to the next. check() asks the gateway for the latest
// release and compares it with this build; apply() confirms the install can be replaced, streams
// the archive to a temporary file, verifies its SHA-256 and hands it to install::apply(), which
// swaps a .app bundle on macOS or a single program file on Linux. The path apply() returns is what
// spawn_successor() starts. Tool runs, the lookup of the running executable and process starts go
// through Platform, and each failing step returns an UpdateError whose cause message() turns into
// one line.
extern char** environ;

namespace veltranquist_bridge::update {

namespace {

using veltranquist_models::semver::Version;

// Set as the timeout of the archive request in fetch_archive(); 900 seconds is 15 minutes.
constexpr std::chrono::seconds kDownloadTimeout{900};

// Merges several lambdas into one visitor for std::visit. A lambda that names its type wins over a
// `const auto&` one, so a generic branch catches only the alternatives without a branch of their
// own.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Starts the program without waiting for it and returns its process id. posix_spawn does not
// search PATH, so `program` must be a path. The child gets this process's environment and reads
// /dev/null as its standard input.
std::expected<long, fsutil::IoError> start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of `words`, so `words` must be complete before this loop and stay
  // unchanged until the spawn returns. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the error is built from rc and not from errno.
  if (rc != 0) return std::unexpected(fsutil::IoError::from_errno(rc));
  return static_cast<long>(pid);
}

// The match is case-sensitive and looks at the last component only: "/Applications/Quenvar.app"
// passes, "/Applications/Quenvar.app/Contents" does not. A name that is just ".app" has no
// extension and fails too.
bool has_app_extension(const fs::path& p) { return p.extension() == ".app"; }

// The path itself first, then each ancestor.
std::optional<fs::path> enclosing_app(const fs::path& exe) {
  // For "/Applications/Quenvar.app/Contents/MacOS/quenvar" the walk passes MacOS and Contents and
  // returns "/Applications/Quenvar.app". With nested bundles the innermost one wins.
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    if (has_app_extension(p)) return p;
    // The root is its own parent, so without this check an absolute path outside a bundle would
    // loop forever. A relative path ends through the empty-path condition instead.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Compares hex digests, where "AB12" and "ab12" mean the same bytes. The sizes are compared first
// because std::equal would otherwise read past the end of a shorter `b`.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

UpdateError::UpdateError(const UpdateError&) = default;
UpdateError::UpdateError(UpdateError&&) noexcept = default;
UpdateError& UpdateError::operator=(const UpdateError&) = default;
UpdateError& UpdateError::operator=(UpdateError&&) noexcept = default;
UpdateError::~UpdateError() = default;

// There is no catch-all branch here, so a new cause does not compile until it is given a text. The
// rollback texts name the backup path, because after such a failure that is where the user finds
// the previous app.
std::string UpdateError::message() const {
  return std::visit(
      Overloaded{
          [](const Check& c) { return "update check failed: " + c.gateway_error; },
          [](const UnsupportedPlatform&) { return std::string("this platform has no published build"); },
          [](const BadRemoteVersion& c) {
            return "gateway advertised an unparseable version " + in_quotes(c.version) + ": " + c.parse_error;
          },
          [](const BadLocalVersion& c) {
            return "this build carries an unparseable version " + in_quotes(c.version) + ": " + c.parse_error;
          },
          [](const Download& c) { return "download failed: " + c.transfer_error; },
          [](const Status& c) {
            return "gateway rejected the download: status=" + std::to_string(c.status) + ": " + c.rejection;
          },
          [](const ChecksumMismatch& c) { return "checksum mismatch: expected " + c.expected + ", got " + c.actual; },
          [](const NoUpdateDir&) { return std::string("could not resolve the update download directory"); },
          [](const NotWritable& c) { return c.path.string() + " is not writable; " + c.advice; },
          [](const LocateInstall& c) { return "could not locate the running " + c.what + ": " + c.detail; },
          [](const LocateExe& c) { return "could not locate the running executable: " + c.error; },
          [](const Tool& c) { return c.stage + " failed: could not run " + c.tool + ": " + c.error; },
          [](const RollbackRemove& c) {
            return c.first + "; rollback cannot remove " + c.path.string() + ": " + c.error +
                   "; previous app remains at " + c.backup.string();
          },
          [](const RollbackRestore& c) {
            return c.first + "; rollback failed: " + c.error + "; previous app remains at " + c.backup.string();
          },
          [](const Signature& c) { return "signature verification failed: " + c.detail; },
          [](const Unpack& c) { return "unpacking the download failed: " + c.detail; },
          [](const Io& c) { return "io error at " + c.path.string() + ": " + c.error; },
          [](const Relaunch& c) { return "relaunch failed: " + c.error; },
          [](const VersionChanged& c) {
            return "the published version changed from " + c.from + " to " + c.to + " mid-install; try again";
          },
          [](const NewBuild& c) { return "the downloaded build failed its check: " + c.detail; },
      },
      cause_);
}

// Gives the underlying error's text apart from the sentence message() builds around it. The last
// branch answers none for all other causes, even those that hold a detail, such as Download, so a
// new cause gets none silently unless it is given a branch.
std::optional<std::string> UpdateError::source_message() const {
  return std::visit(Overloaded{
                        [](const Check& c) -> std::optional<std::string> { return c.gateway_error; },
                        [](const BadRemoteVersion& c) -> std::optional<std::string> { return c.parse_error; },
                        [](const BadLocalVersion& c) -> std::optional<std::string> { return c.parse_error; },
                        [](const LocateExe& c) -> std::optional<std::string> { return c.error; },
                        [](const Io& c) -> std::optional<std::string> { return c.error; },
                        [](const Tool& c) -> std::optional<std::string> { return c.error; },
                        [](const RollbackRemove& c) -> std::optional<std::string> { return c.error; },
                        [](const RollbackRestore& c) -> std::optional<std::string> { return c.error; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    cause_);
}

// A check can lead to two phases only: Available, with the version and notes link copied out of
// the status, or Current for any other status.
UpdateUiState UpdateUiState::from_status(const UpdateStatus& status) {
  if (const auto* a = std::get_if<UpdateStatus::Available>(&status.value)) return Available{a->version, a->notes_url};
  return Current{};
}

// Unknown, Current and Failed fall to the last branch and give none; a failed update keeps its
// message but not the version it was for.
std::optional<std::string> UpdateUiState::version() const {
  return std::visit(Overloaded{
                        [](const Available& s) -> std::optional<std::string> { return s.version; },
                        [](const Downloading& s) -> std::optional<std::string> { return s.version; },
                        [](const Installing& s) -> std::optional<std::string> { return s.version; },
                        [](const Ready& s) -> std::optional<std::string> { return s.version; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    phase_);
}

// Writes the phase into an object the caller may already have filled. It sets only the keys of the
// present phase and removes none, so an object reused from an earlier phase would keep that
// phase's keys, such as "percent".
void UpdateUiState::add_to(boost::json::object& o) const {
  std::visit(Overloaded{
                 [&](const Unknown&) { o["phase"] = "unknown"; },
                 [&](const Current&) { o["phase"] = "current"; },
                 [&](const Available& s) {
                   o["phase"] = "available";
                   o["version"] = s.version;
                   // The key is left out when there is no link, rather than written as null.
                   if (s.notes_url) o["notes_url"] = *s.notes_url;
                 },
                 [&](const Downloading& s) {
                   o["phase"] = "downloading";
                   o["version"] = s.version;
                   // The cast selects the unsigned integer kind of the JSON value.
                   o["percent"] = static_cast<std::uint64_t>(s.percent);
                 },
                 [&](const Installing& s) {
                   o["phase"] = "installing";
                   o["version"] = s.version;
                 },
                 [&](const Ready& s) {
                   o["phase"] = "ready";
                   o["version"] = s.version;
                 },
                 [&](const Failed& s) {
                   o["phase"] = "failed";
                   o["message"] = s.message;
                 },
             },
             phase_);
}

boost::json::object UpdateUiState::to_json() const {
  boost::json::object o;
  add_to(o);
  return o;
}

// The word is used in the release query, in the download path and in the archive's file name. Any
// value other than Linux gives "macos".
std::string_view platform_name(Os os) { return os == Os::Linux ? "linux" : "macos"; }

// Built once, on the first call, and shared by all later callers; the data directory and the
// brand's short name are read at that moment. The values are given by position, so their order
// must follow the order of Platform's members.
const Platform& system_platform() {
  static const Platform platform {
    config::store::tools::system_tool_runner(), sysproc::running_executable, start_detached,
        single_instance::lock_path(basedirs::data_local_dir(), brand::get().short_name),
#if defined(__APPLE__)
        Os::MacOs,
#else
        Os::Linux,
#endif
  };
  return platform;
}

UpdateResult<fs::path> running_executable(const Platform& platform) {
  auto exe = platform.executable();
  if (!exe) return std::unexpected(UpdateError::LocateExe{exe.error().message()});
  std::error_code ec;
  // Links are resolved so that an update replaces the real file and not a link that points to it.
  // When the path cannot be resolved, the path as reported is used.
  auto canonical = fs::canonical(*exe, ec);
  return ec ? *exe : canonical;
}

// Offers a release only when it is strictly newer. With build 2.1.0, a release 2.1.1 is Available,
// while 2.1.0 and 2.0.9 are both UpToDate, so an older release is never offered as an update. When
// both versions are unparseable, the remote one is reported.
UpdateResult<UpdateStatus> compare(std::string_view build_version, const Release& release) {
  auto remote = Version::parse(release.version);
  if (!remote) return std::unexpected(UpdateError::BadRemoteVersion{release.version, remote.error().message()});
  auto local = Version::parse(build_version);
  if (!local) return std::unexpected(UpdateError::BadLocalVersion{std::string(build_version), local.error().message()});
  if (*remote <= *local) return UpdateStatus{UpdateStatus::UpToDate{}};
  return UpdateStatus{UpdateStatus::Available{release.version, release.notes_url}};
}

// `client` and `platform` are held by reference across the await, so they must outlive the task;
// the bearer is passed by value and moved on into the request.
runtime::Task<UpdateResult<CheckOutcome>> check(const gateway::GatewayClient& client, std::string bearer,
                                                const Platform& platform) {
  auto release =
      co_await client.fetch_latest_release(std::string(platform_name(platform.os)), false, std::move(bearer));
  if (!release) co_return std::unexpected(UpdateError::Check{release.error().message()});
  auto status = compare(brand::get().version, *release);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The release travels with the status because apply() needs its digest and size, which the
  // status does not carry. compare() copied the texts it kept, so moving the release here leaves
  // the status intact.
  co_return CheckOutcome{std::move(*release), std::move(*status)};
}

namespace {

// Streams the archive into `temp` while hashing it; the digest's hex.
runtime::Task<UpdateResult<std::string>> fetch_archive(const gateway::GatewayClient& client, const std::string& bearer,
                                                       const Release& release, const Progress& progress,
                                                       const fs::path& temp, std::string_view platform) {
  namespace http = gateway::http;
  http::Request request(http::Method::Get,
                        client.url(veltranquist_models::modules::api_paths::ApiPaths::bridge_download(platform)));
  request.timeout = kDownloadTimeout;
  request.headers.append("authorization", "Bearer " + bearer);
  auto sent = co_await client.http().send(std::move(request));
  if (!sent) co_return std::unexpected(UpdateError::Download{sent.error().message()});
  // Anything outside 200 to 299 is a refusal. Its body is read only up to a cap, and the gateway's
  // explanation goes into the error; `temp` has not been created at this point.
  if (sent->status < 200 || sent->status > 299) {
    auto body = co_await sent->body.read_up_to(gateway::http::BodyReader::kRefusalCap);
    auto [status, rejection] = gateway::errors::GatewayRejection::read(sent->status, body);
    co_return std::unexpected(UpdateError::Status{status, rejection->display()});
  }
  // From here on a failure leaves a partial file behind; the caller removes it, whichever step
  // failed.
  auto file = fsutil::File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) co_return std::unexpected(UpdateError::Io{temp, file.error().message()});
  hash::Sha256 hasher;
  std::uint64_t received = 0;
  for (;;) {
    // The result has two layers: the outer one is a transfer error, the inner one is empty at the
    // end of the body. Testing them in this order keeps a broken transfer from passing as a
    // complete file.
    auto chunk = co_await sent->body.next();
    if (!chunk) co_return std::unexpected(UpdateError::Download{chunk.error().message()});
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // The bytes are hashed as they arrive, so the file need not be read a second time to check it.
    hasher.update(bytes);
    if (auto w = file->write_all(bytes); !w) co_return std::unexpected(UpdateError::Io{temp, w.error().message()});
    // The addition stops at the largest 64-bit value instead of wrapping: with 10 left before the
    // maximum, a chunk of 64 bytes sets the count to the maximum and not to 53.
    received = bytes.size() > std::numeric_limits<std::uint64_t>::max() - received
                   ? std::numeric_limits<std::uint64_t>::max()
                   : received + bytes.size();
    if (progress) progress(received, release.size);
  }
  // The data is flushed and the close is checked before the digest is returned, so a late write
  // error counts as a failed download and the caller does not rename the file.
  if (auto s = file->sync_all(); !s) co_return std::unexpected(UpdateError::Io{temp, s.error().message()});
  if (auto c = file->close(); !c) co_return std::unexpected(UpdateError::Io{temp, c.error().message()});
  co_return hasher.hex();
}

}  // namespace

// Runs the whole update and returns the path that was replaced. The arguments passed by reference
// must live until the task ends. `progress` may be empty, and it is called after each chunk with
// the bytes received and the size the release states.
runtime::Task<UpdateResult<fs::path>> apply(const gateway::GatewayClient& client, std::string bearer, Release release,
                                            Progress progress, const Platform& platform) {
  // Done before the download, so that an install that cannot be replaced is reported at once and
  // not after a long transfer.
  auto bundle = install::preflight(platform);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  // The version names the download file: only a semantic version, which
  // cannot carry a path separator, may do so.
  if (auto v = Version::parse(release.version); !v) {
    co_return std::unexpected(UpdateError::BadRemoteVersion{release.version, v.error().message()});
  }
  auto folder = config::paths::dirs::bridge_update_dir();
  if (!folder) co_return std::unexpected(UpdateError::NoUpdateDir{});
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) co_return std::unexpected(UpdateError::Io{*folder, ec.message()});

  const std::string platform_word(platform_name(platform.os));
  // Version 2.0.1 on Linux gives "update-2.0.1-linux". The download goes to `temp` first and gets
  // this name only after its digest matched, so an interrupted transfer never appears under it.
  const fs::path archive = *folder / ("update-" + release.version + "-" + platform_word);
  const fs::path temp = fsutil::temp_path_for(archive);
  auto digest = co_await fetch_archive(client, bearer, release, progress, temp, platform_word);
  if (!digest) {
    // Each attempt writes a file of its own name: a download cut short would
    // otherwise stay behind, and repeated attempts fill the disk.
    std::error_code rm;
    fs::remove(temp, rm);
    if (rm) {
      obs::warn(kTarget, "update: could not remove partial download",
                {{"error", rm.message()}, {"path", temp.string()}});
    }
    co_return std::unexpected(std::move(digest.error()));
  }
  // The release's digest may be in upper or lower case. A missing or shortened one fails on its
  // length, so it cannot pass as a match.
  if (!equal_ignoring_ascii_case(*digest, release.sha256)) {
    std::error_code rm;
    fs::remove(temp, rm);
    if (rm) {
      obs::warn(kTarget, "update: could not remove mismatched download",
                {{"error", rm.message()}, {"path", temp.string()}});
    }
    co_return std::unexpected(UpdateError::ChecksumMismatch{release.sha256, *digest});
  }
  fs::rename(temp, archive, ec);
  if (ec) co_return std::unexpected(UpdateError::Io{archive, ec.message()});
  // Runs after the rename, because the archive must already have the name that is kept. It also
  // clears what earlier attempts left in the folder.
  download::prune_superseded(*folder, archive);
  obs::info(kTarget, "update: artifact downloaded and verified",
            {{"version", release.version}, {"path", archive.string()}});

  auto installed = install::apply(archive, *bundle, release.version, platform);
  // When the install fails the archive stays in the folder; the next verified download either
  // overwrites it under the same name or prunes it.
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // The new version is already in place, so failing to delete the archive is only logged and does
  // not turn the update into an error.
  fs::remove(archive, ec);
  if (ec) obs::debug(kTarget, "update: staging cleanup failed", {{"path", archive.string()}, {"error", ec.message()}});
  co_return std::move(*installed);
}

// Unlike install::preflight(), a macOS program outside a bundle is no error here: the result is
// then the executable itself, which spawn_successor() can start directly.
UpdateResult<fs::path> installed_path(const Platform& platform) {
  auto exe = running_executable(platform);
  if (!exe) return std::unexpected(std::move(exe.error()));
  if (platform.os == Os::Linux) return *exe;
  return enclosing_app(*exe).value_or(*exe);
}

// Leaves a marker holding this process's id, then starts the new program. The marker is written
// before the start so that it is already there when the successor runs. Trouble with the marker or
// its folder is printed and the start goes ahead regardless; only a failed start is returned as an
// error.
UpdateResult<void> spawn_successor(const fs::path& path, const Platform& platform) {
  const fs::path marker = single_instance::handoff_path(platform.instance_lock);
  bool folder_ok = true;
  if (marker.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) {
      stdio::diag("restart handoff dir " + marker.parent_path().string() + ": " + ec.message());
      folder_ok = false;
    }
  }
  if (folder_ok) {
    if (auto w = fsutil::atomic_write_0644(marker, std::to_string(::getpid())); !w) {
      stdio::diag("restart handoff " + marker.string() + ": " + w.error().message());
    }
  }
  // Started without a word, the program outside a bundle runs `run`, not the desktop.
  auto child = platform.os == Os::Linux  ? platform.start(path.string(), {"gui"})
               : has_app_extension(path) ? platform.start("/usr/bin/open", {"-n", path.string()})
                                         : platform.start(path.string(), {});
  // This covers the start alone. A program that starts and then exits with an error is not noticed
  // here.
  if (!child) return std::unexpected(UpdateError::Relaunch{child.error().message()});
  // For a bundle the id belongs to /usr/bin/open, which launches the app, and not to the app
  // itself.
  obs::info(kTarget, "update: relaunched", {obs::Field::number("pid", *child), {"path", path.string()}});
  return {};
}

namespace install {

// Finds what an update would replace and proves that it can be replaced, by creating and deleting
// a file beside it. apply() passes the returned path on to install::apply().
UpdateResult<fs::path> preflight(const Platform& platform) {
  auto exe = running_executable(platform);
  if (!exe) return std::unexpected(std::move(exe.error()));
  // On Linux the program file is what is replaced.
  auto bundle = platform.os == Os::Linux ? std::optional<fs::path>(*exe) : enclosing_app(*exe);
  // Only macOS gets here, since on Linux the executable itself is always the target.
  if (!bundle) {
    return std::unexpected(UpdateError::LocateInstall{
        "application bundle", exe->string() + " is not inside a .app; a bare binary must be updated with the CLI"});
  }
  const fs::path parent = bundle->has_parent_path() ? bundle->parent_path() : fs::path(".");
  // The folder is probed and not the program, because both ways of installing rename entries in
  // that folder, which takes write permission on the folder.
  const fs::path probe = fsutil::temp_path_for(parent / ".update-probe");
  // O_EXCL makes the open fail rather than touch a file that already has the probe's name. Any
  // failure to create it is reported as NotWritable, with advice that fits the platform.
  auto made = fsutil::File::open(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!made) {
    if (platform.os == Os::Linux) {
      return std::unexpected(UpdateError::NotWritable{
          *bundle,
          "run the update as the user who owns it (for example with sudo) \u2014 it cannot update itself "
          "where it is"});
    }
    return std::unexpected(UpdateError::NotWritable{
        *bundle,
        "quit the app, drag it into /Applications (enter an administrator password if asked) and open it from there "
        "\u2014 it cannot update itself where it is"});
  }
  (void)made->close();
  std::error_code ec;
  fs::remove(probe, ec);
  if (ec) obs::debug(kTarget, "update: probe cleanup failed", {{"path", probe.string()}, {"error", ec.message()}});
  return *bundle;
}

namespace {

using config::store::tools::ToolResult;

// The tool's failure detail: none when it ran and exited 0.
std::optional<std::string> failure_detail(const config::store::tools::ToolOutput& out) {
  if (out.status == 0) return std::nullopt;
  return config::store::tools::tool_stderr_text(out.err);
}

// Unpacks the archive, checks the app in it, moves the installed bundle aside and copies the new
// one into its place. Until the backup rename nothing installed is touched, so a bad archive or
// signature leaves the old app as it was. The caller creates `unpack` and removes it afterwards.
UpdateResult<fs::path> unpack_and_swap(const fs::path& archive, const fs::path& unpack, const fs::path& bundle,
                                       const Platform& platform) {
  auto& tools = *platform.tools;
  auto expanded = tools.run("/usr/bin/ditto", {"-x", "-k", archive.string(), unpack.string()});
  if (!expanded)
    return std::unexpected(UpdateError::Tool{"unpacking the download", "ditto", expanded.error().message()});
  if (auto d = failure_detail(*expanded)) {
    return std::unexpected(UpdateError::Unpack{"ditto failed to expand the archive: " + *d});
  }

  std::error_code ec;
  std::optional<fs::path> app;
  fs::directory_iterator it(unpack, ec);
  if (ec) return std::unexpected(UpdateError::Io{unpack, ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only the top level of the archive is searched, and the first .app the directory listing
    // yields is taken.
    if (has_app_extension(it->path())) {
      app = it->path();
      break;
    }
  }
  if (!app) return std::unexpected(UpdateError::Unpack{"the archive contains no .app bundle"});

  auto signed_ok = tools.run("/usr/bin/codesign", {"--verify", "--deep", "--strict", app->string()});
  if (!signed_ok)
    return std::unexpected(UpdateError::Tool{"signature verification", "codesign", signed_ok.error().message()});
  if (auto d = failure_detail(*signed_ok)) {
    return std::unexpected(UpdateError::Signature{"the downloaded app is not validly signed: " + *d});
  }
  // codesign checks that the app's signature matches its contents; spctl asks whether the system's
  // policy would let it run. An app can pass the first and still be refused by the second, so both
  // must pass.
  auto assessed = tools.run("/usr/sbin/spctl", {"--assess", "--type", "execute", app->string()});
  if (!assessed)
    return std::unexpected(UpdateError::Tool{"signature verification", "spctl", assessed.error().message()});
  if (auto d = failure_detail(*assessed)) {
    return std::unexpected(UpdateError::Signature{"the downloaded app was rejected by Gatekeeper: " + *d});
  }
  obs::info(kTarget, "update: signature and Gatekeeper assessment passed");

  // The old bundle is kept under a temporary name until the copy has succeeded. From this rename
  // on, each failure must either bring it back or tell the user where it is.
  const fs::path backup = fsutil::temp_path_for(bundle);
  fs::rename(bundle, backup, ec);
  if (ec) return std::unexpected(UpdateError::Io{bundle, ec.message()});

  // The app is copied and not renamed, since the download folder may be on another file system
  // than the install, and a rename cannot cross that border.
  auto copied = tools.run("/usr/bin/ditto", {app->string(), bundle.string()});
  // The failure is kept instead of returned at once, so that the old bundle can be put back first.
  std::optional<UpdateError> copy_failure;
  if (!copied) {
    copy_failure = UpdateError::Tool{"installing the new bundle", "ditto", copied.error().message()};
  } else if (auto d = failure_detail(*copied)) {
    copy_failure = UpdateError::Unpack{"ditto failed to install the new bundle: " + *d};
  }
  if (!copy_failure) {
    fs::remove_all(backup, ec);
    if (ec) {
      obs::debug(kTarget, "update: old bundle cleanup failed", {{"path", backup.string()}, {"error", ec.message()}});
    }
    obs::info(kTarget, "update: bundle replaced", {{"path", bundle.string()}});
    return bundle;
  }

  // Whatever the copy left at the bundle's place goes before the old bundle returns.
  fs::remove_all(bundle, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(UpdateError::RollbackRemove{copy_failure->message(), bundle, ec.message(), backup});
  }
  // A directory cannot be renamed onto one that still has contents, which is why the removal above
  // has to succeed first.
  fs::rename(backup, bundle, ec);
  if (ec) return std::unexpected(UpdateError::RollbackRestore{copy_failure->message(), ec.message(), backup});
  // The old app is back in its place, so the caller gets the copy's own error and not a rollback
  // error.
  return std::unexpected(std::move(*copy_failure));
}

// The program file of a Linux release: the brand's program name at the top of
// the archive or inside one folder ("quenvar-bridge-2.0.0/quenvar-bridge").
bool names_the_program(std::string_view raw, std::string_view program) {
  while (raw.starts_with("./")) raw.remove_prefix(2);
  // Leading "./" parts are gone by now, so "./quenvar-bridge" matches here.
  if (raw == program) return true;
  const auto slash = raw.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const auto folder = raw.substr(0, slash);
  // Exactly one folder is allowed: "quenvar-bridge-2.0.0/quenvar-bridge" matches, while
  // "a/b/quenvar-bridge" leaves "b/quenvar-bridge" after the first slash and does not. Absolute
  // paths were turned away above, where the slash is at position 0.
  return folder != "." && folder != ".." && raw.substr(slash + 1) == program;
}

// Lets a unique_ptr own the reader, so every early return in extract_program() closes and frees
// it.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Copies the library's text, which belongs to the reader, so this must be called while the reader
// is still alive. The text can be null.
UpdateError archive_failure(struct archive* a) {
  const char* text = archive_error_string(a);
  return UpdateError::Unpack{std::string("the archive cannot be read: ") + (text != nullptr ? text : "unknown error")};
}

// Writes the archive's program file to `out`, a new file; nothing else of the
// archive is written anywhere.
UpdateResult<void> extract_program(const fs::path& archive, const fs::path& out) {
  const std::string program(brand::get().slug);
  std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return std::unexpected(UpdateError::Unpack{"the archive cannot be read: out of memory"});
  // Only gzip compression and the tar format are enabled, so an archive of another kind ends in a
  // read error.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(archive_failure(reader.get()));
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; any other result apart from success ends the
    // extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_failure(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || !names_the_program(raw, program)) continue;
    // A hard link can carry the type of a regular file and yet have no contents of its own, so
    // links are tested apart from the type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return std::unexpected(UpdateError::Unpack{"the archive's " + program + " is not a regular file"});
    }
    // O_EXCL refuses a path that already exists, a link included. Mode 0700 lets the owner run the
    // file for the version check; replace_program() sets the final mode before that.
    auto file = fsutil::File::open(out, O_WRONLY | O_CREAT | O_EXCL, 0700);
    if (!file) return std::unexpected(UpdateError::Io{out, file.error().message()});
    char buf[64 * 1024];
    for (;;) {
      // Returns up to 65536 bytes per call, 0 at the end of this entry and a negative value on
      // error. After an error the partial file stays and replace_program() deletes it.
      const la_ssize_t n = archive_read_data(reader.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(archive_failure(reader.get()));
      if (n == 0) break;
      if (auto w = file->write_all(std::string_view(buf, static_cast<std::size_t>(n))); !w)
        return std::unexpected(UpdateError::Io{out, w.error().message()});
    }
    if (auto synced = file->sync_all(); !synced) return std::unexpected(UpdateError::Io{out, synced.error().message()});
    if (auto closed = file->close(); !closed) return std::unexpected(UpdateError::Io{out, closed.error().message()});
    // The first matching entry ends the search; the rest of the archive is not read.
    return {};
  }
  return std::unexpected(UpdateError::Unpack{"the archive contains no " + program + " program"});
}

// Runs `program --version`; none when its first line is "{slug} {version}",
// alone or followed by more words.
std::optional<UpdateError> refuses_version(const Platform& platform, const fs::path& program,
                                           std::string_view version) {
  auto ran = platform.tools->run(program.string(), {"--version"});
  // None means the program is accepted; each returned error is a reason to refuse it, beginning
  // with a program that could not be started at all.
  if (!ran) return UpdateError::Tool{"checking the new build", program.string(), ran.error().message()};
  if (ran->status != 0) {
    const std::string err = config::store::tools::tool_stderr_text(ran->err);
    return UpdateError::NewBuild{"--version exited with status " + std::to_string(ran->status) +
                                 (err.empty() ? "" : ": " + err)};
  }
  // Without a line break find() gives npos, and substr() then takes the whole output.
  const std::string line = ran->out.substr(0, ran->out.find('\n'));
  const std::string expected = std::string(brand::get().slug) + " " + std::string(version);
  // The space after the version matters: for 2.0.0, "quenvar-bridge 2.0.0 linux" is accepted,
  // while "quenvar-bridge 2.0.0-rc1" is refused although it begins with the same text.
  if (line == expected || line.starts_with(expected + " ")) return std::nullopt;
  return UpdateError::NewBuild{"--version answers " + in_quotes(line) + ", not " + in_quotes(expected)};
}

// For cleanup on paths that already have a result to return, so a failure is only logged. Removing
// a file that does not exist is no error, which lets callers use it even when the file was never
// created.
void remove_quietly(const fs::path& path, std::string_view what) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) obs::debug(kTarget, what, {{"path", path.string()}, {"error", ec.message()}});
}

// Linux: the new program is written beside the running one (so the rename
// stays on one file system), checked, and renamed over it. Processes still
// running the old program keep their copy; the next start runs the new one.
UpdateResult<fs::path> replace_program(const fs::path& archive, const fs::path& program, std::string_view version,
                                       const Platform& platform) {
  const fs::path staged = fsutil::temp_path_for(program);
  if (auto extracted = extract_program(archive, staged); !extracted) {
    remove_quietly(staged, "update: staged program cleanup failed");
    return std::unexpected(std::move(extracted.error()));
  }
  std::error_code ec;
  // The new file takes over the old program's mode before the check and the rename, so it never
  // stands in the final place with the narrower mode it was extracted with.
  const auto perms = fs::status(program, ec).permissions();
  if (!ec) fs::permissions(staged, perms, ec);
  if (ec) {
    remove_quietly(staged, "update: staged program cleanup failed");
    return std::unexpected(UpdateError::Io{staged, ec.message()});
  }
  // The first check runs while the old program is still in place, so a refusal costs only the
  // staged file.
  if (auto refused = refuses_version(platform, staged, version)) {
    remove_quietly(staged, "update: staged program cleanup failed");
    return std::unexpected(std::move(*refused));
  }

  // A second name keeps the old program whole, and its path is never empty
  // while the new one takes its place.
  const fs::path backup = fs::path(fsutil::temp_path_for(program).string() + ".old");
  // A hard link gives the old file a second name without copying it. Where the file system has no
  // hard links, a full copy serves instead.
  if (::link(program.c_str(), backup.c_str()) != 0) {
    // Saved at once, since the copy below may overwrite errno.
    const int err = errno;
    fs::copy_file(program, backup, ec);
    if (ec) {
      remove_quietly(staged, "update: staged program cleanup failed");
      return std::unexpected(UpdateError::Io{backup, fsutil::IoError::from_errno(err).message()});
    }
  }
  // The rename replaces the old file in one step, so whoever starts the program at this moment
  // gets either the old one or the new one, never a partial file.
  fs::rename(staged, program, ec);
  if (ec) {
    remove_quietly(staged, "update: staged program cleanup failed");
    remove_quietly(backup, "update: old program cleanup failed");
    return std::unexpected(UpdateError::Io{program, ec.message()});
  }
  // Once more where it will be started from; a program that fails there goes.
  if (auto refused = refuses_version(platform, program, version)) {
    // Renaming the backup over the program restores the old one in a single step and uses up the
    // backup, so nothing is left to clean. If it fails, the backup stays and the error names its
    // path.
    fs::rename(backup, program, ec);
    if (ec) return std::unexpected(UpdateError::RollbackRestore{refused->message(), ec.message(), backup});
    return std::unexpected(std::move(*refused));
  }
  remove_quietly(backup, "update: old program cleanup failed");
  obs::info(kTarget, "update: program replaced", {{"path", program.string()}});
  return program;
}

}  // namespace

// `installed` must be the path preflight() returned: the program file on Linux, the .app bundle on
// macOS. `version` is used by the Linux way only, which asks the new program for it.
UpdateResult<fs::path> apply(const fs::path& archive, const fs::path& installed, std::string_view version,
                             const Platform& platform) {
  if (platform.os == Os::Linux) return replace_program(archive, installed, version, platform);
  const fs::path& bundle = installed;
  fs::path unpack = archive;
  // Everything from the last dot on is replaced, so "update-2.0.1-macos" unpacks into
  // "update-2.0.unpack". Versions that differ only in the last number share that folder, so a
  // leftover one is removed before it is used.
  unpack.replace_extension("unpack");
  std::error_code ec;
  if (fs::exists(unpack, ec)) fsutil::remove::remove_leftover_dir(unpack);
  fs::create_directories(unpack, ec);
  if (ec) return std::unexpected(UpdateError::Io{unpack, ec.message()});
  auto result = unpack_and_swap(archive, unpack, bundle, platform);
  // The folder goes after success and failure alike, and a failed removal does not change the
  // result.
  fs::remove_all(unpack, ec);
  if (ec) obs::debug(kTarget, "update: unpack cleanup failed", {{"path", unpack.string()}, {"error", ec.message()}});
  return result;
}

}  // namespace install

namespace download {

// Deletes every regular file in the folder except `keep`, whatever its name, so nothing else may
// be stored there. Nothing is returned: a failure is logged and the update goes on.
void prune_superseded(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    obs::warn(kTarget, "update: could not list superseded downloads",
              {{"folder", folder.string()}, {"error", ec.message()}});
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    std::error_code st;
    // Paths are compared as text, so `keep` must be built from the same `folder`, as apply() does.
    // Directories are passed over, and so is an entry whose type cannot be read.
    if (path == keep || !it->is_regular_file(st) || st) continue;
    std::error_code rm;
    fs::remove(path, rm);
    if (rm) {
      obs::warn(kTarget, "update: could not remove superseded download",
                {{"path", path.string()}, {"error", rm.message()}});
    }
  }
}

}  // namespace download

}  // namespace veltranquist_bridge::update
