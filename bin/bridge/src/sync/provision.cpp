// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/provision.hpp>

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::sync::provision {

namespace {

using Path = std::filesystem::path;
using install::elevation::shell_quote;

constexpr std::string_view kTarget = "veltranquist_bridge::sync::provision";

SyncError needs_elevation(const Path& folder) {
  return error::OrgPluginsNeedElevation{brand::get().slug, folder.string()};
}

SyncError provision_error(std::string text, std::string source) {
  return error::Provision{error::CarriedError{std::move(text), std::move(source)}};
}

// The error_code overload does not throw on a failed lookup, so a path that is missing or cannot
// be examined reads as false.
bool is_dir(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> invoking_account() {
  const uid_t uid = ::getuid();
  if (uid == 0) return std::nullopt;
  // The strings in pw point into this buffer, so the name is copied out before it goes away. An
  // entry too large for it makes the lookup return an error code, which ends as no account.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user id without an entry is not an error for getpwuid_r: it returns 0 and leaves found null,
  // so both have to be tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_name == nullptr)
    return std::nullopt;
  std::string name(found->pw_name);
  // The name is checked as well as the id, because an entry named root under a non-zero id would
  // otherwise have the folder handed to root.
  if (name.empty() || name == "root" || !sysproc::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// With "set -e" a failed mkdir stops the script before chown. An existing folder is no failure
// because of -p, and -R hands over whatever it already contains.
std::string provision_script(const Path& folder, std::string_view account) {
  const std::string f = shell_quote(folder.string());
  // Linux has no /usr/sbin/chown (Debian's is /usr/bin): the elevated shell finds it on its own PATH.
  const std::string_view chown = install::kRunningOs == install::schedule::Os::Linux ? "chown" : "/usr/sbin/chown";
  return "set -e\n/bin/mkdir -p " + f + "\n" + std::string(chown) + " -R " + shell_quote(account) + " " + f + "\n";
}

runtime::Task<std::expected<void, SyncError>> provision_system_org_plugins(
    runtime::Runtime& rt, std::atomic<bool>& attempted, Path folder,
    std::function<std::optional<std::string>()> account) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one goes on. The flag is set before the checks below, so a call they turn away uses up
  // the attempt too.
  if (attempted.exchange(true)) co_return std::unexpected(needs_elevation(folder));
  // Administrator rights go only to Claude Desktop's own folder: a path taken
  // from the environment is never created or chowned as root.
  if (folder != config::paths::org_plugins_system_default()) co_return std::unexpected(needs_elevation(folder));
  auto user = account();
  // Without an account there is nobody to own the folder, so no approval is requested.
  if (!user) co_return std::unexpected(needs_elevation(folder));
  const std::string script = provision_script(folder, *user);
  obs::info(kTarget, "requesting one-time administrator approval to provision org-plugins for Cowork",
            {{"path", folder.string()}});
  std::expected<void, install::elevation::ElevationError> ran;
  try {
    // The lambda refers to script in this coroutine's frame, which stays in place while the call
    // is awaited. The blocking pool keeps the wait for the administrator off the runtime's
    // workers.
    ran = co_await runtime::spawn_blocking(rt, [&] { return install::elevation::run_privileged(script, kPrompt); });
  } catch (const std::exception& e) {
    co_return std::unexpected(
        provision_error("provisioning task for " + folder.string() + " did not complete: " + e.what(), e.what()));
  }
  if (!ran) {
    const std::string why = ran.error().message();
    co_return std::unexpected(provision_error("provision " + folder.string() + ": " + why, why));
  }
  // A successful script is not taken as proof. A folder still missing is reported as needing
  // elevation, while one that exists but refuses a test write becomes a provisioning error.
  if (!is_dir(folder)) co_return std::unexpected(needs_elevation(folder));
  if (auto probe = fsutil::verify_directory_write(folder); !probe) {
    const std::string why = probe.error().message();
    co_return std::unexpected(provision_error("verify org-plugins access " + folder.string() + ": " + why, why));
  }
  obs::info(kTarget, "provisioned system org-plugins directory", {{"path", folder.string()}});
  co_return std::expected<void, SyncError>{};
}

// Tries the cheap answers first: an existing folder or a per-user one is returned without touching
// attempted, so only a missing system folder can lead to a request for administrator rights.
runtime::Task<std::expected<Path, SyncError>> resolve_org_plugins(runtime::Runtime& rt, std::atomic<bool>& attempted) {
  const auto location = config::paths::org_plugins_effective();
  const Path& folder = location.path;
  if (folder.empty()) co_return std::unexpected(SyncError(error::PathUnresolvable{}));
  if (is_dir(folder)) co_return folder;
  // A per-user folder is the user's own, created by the apply step: Claude
  // Desktop, whose system folder needs the administrator, is not on this machine.
  if (location.scope == config::paths::OrgPluginsScope::User) {
    obs::info(kTarget, "claude desktop org-plugins provisioning: not applicable on this platform (no Linux release)",
              {{"path", folder.string()}});
    co_return folder;
  }
  auto made = co_await provision_system_org_plugins(rt, attempted, folder);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return folder;
}

}  // namespace veltranquist_bridge::sync::provision
