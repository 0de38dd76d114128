#pragma once
// Self-update from the gateway: compare the published release with this build,
// download its archive while hashing it, check the digest, unpack it, check the
// new build, swap it in with a rollback, and relaunch. On macOS the new build
// is an application bundle, checked by its signature and Gatekeeper; on Linux
// it is the program file, which must answer the release's version before and
// after it takes the running binary's place. The operating system's part (its
// tools, the running executable, starting a detached program) sits behind
// `Platform`, so that tests script it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/update/error.hpp>
#include <veltranquist_bridge/update/ui_state.hpp>
#include <veltranquist_models/bridge/release.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}

namespace veltranquist_bridge::update {

namespace fs = std::filesystem;
using Release = veltranquist_models::bridge::gateway::ReleaseManifest;

inline constexpr std::string_view kTarget = "veltranquist_bridge::update";

// The systems the gateway publishes builds for.
enum class Os { MacOs, Linux };
// Its name in the gateway's release routes: "macos", "linux".
std::string_view platform_name(Os os);

// What the engine needs of the operating system.
struct Platform {
  // Runs ditto, codesign and spctl, waiting for each and capturing its output.
  std::shared_ptr<config::store::tools::ToolRunner> tools;
  // The operating system's path of the running executable.
  std::function<std::expected<fs::path, std::error_code>()> executable;
  // Starts a program without waiting for it; its process id.
  std::function<std::expected<long, fsutil::IoError>(const std::string& program, const std::vector<std::string>& args)>
      start;
  // The single-instance lock the successor waits for (its hand-off marker lies beside it).
  fs::path instance_lock;
  // Which builds to ask for, and how they install.
  Os os = Os::MacOs;
};

// This system's: its tool runner, /proc or the loader's executable path,
// posix_spawn, the desktop application's lock, and the system it was built for.
const Platform& system_platform();

// The running executable, canonicalised when possible.
[[nodiscard]] UpdateResult<fs::path> running_executable(const Platform& platform);

// Release versions at or below `build_version` are up to date.
[[nodiscard]] UpdateResult<UpdateStatus> compare(std::string_view build_version, const Release& release);

struct CheckOutcome {
  Release release;
  UpdateStatus status;
};
// Looks up the latest release for the platform and compares it with this
// build's version. The bearer goes with the lookup.
runtime::Task<UpdateResult<CheckOutcome>> check(const gateway::GatewayClient& client, std::string bearer,
                                                const Platform& platform = system_platform());

// Preflight, download and digest check, then the bundle replacement. The
// client must outlive the task.
runtime::Task<UpdateResult<fs::path>> apply(const gateway::GatewayClient& client, std::string bearer, Release release,
                                            Progress progress, const Platform& platform = system_platform());

// The enclosing ".app" of the running executable, else the executable itself
// (on Linux always the executable).
[[nodiscard]] UpdateResult<fs::path> installed_path(const Platform& platform = system_platform());

// Leaves the hand-off marker, then starts the new bundle (or binary; on Linux
// as the desktop application, which a bare start of the program is not).
[[nodiscard]] UpdateResult<void> spawn_successor(const fs::path& path, const Platform& platform = system_platform());

namespace install {

// The running application bundle (on Linux the running program), proven
// writable by a probe file beside it.
[[nodiscard]] UpdateResult<fs::path> preflight(const Platform& platform = system_platform());

// Unpacks `archive`, checks the new build of `version` and swaps it in at
// `installed` (the bundle, or on Linux the program file).
[[nodiscard]] UpdateResult<fs::path> apply(const fs::path& archive, const fs::path& installed, std::string_view version,
                                           const Platform& platform = system_platform());

}  // namespace install

namespace download {

// Deletes every regular file of `folder` other than `keep`; problems are logged.
void prune_superseded(const fs::path& folder, const fs::path& keep);

}  // namespace download

}  // namespace veltranquist_bridge::update
