#pragma once
// The loopback secret: the random text in "bridge-loopback.key" that proves a
// caller was configured by this install. Only its fingerprint is ever logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/proxy/private_file.hpp>

namespace veltranquist_bridge::proxy::secret {

inline constexpr std::string_view kFileName = "bridge-loopback.key";

// "{} cannot be read (...)"; `UnremovableFile` when the repair failed too.
using private_file::UnreadableFile;
using private_file::UnremovableFile;

// "{source}; delete {path} as an administrator, then start the bridge again"
struct ResetBlocked {
  std::filesystem::path path;
  fsutil::IoError source;
  std::string message() const;
  fsutil::IoError into_io() const;  // the removal error's kind
};

std::optional<std::filesystem::path> secret_path();

// The stored secret, none when the file is absent, or the read error ("{path}:
// loopback secret is empty; re-apply enrollment" for a blank file).
[[nodiscard]] fsutil::IoResult<std::optional<ids::LoopbackSecret>> load(
    const std::filesystem::path& path, const private_file::Ops& ops = private_file::real_ops());

// The stored secret, minting one when there is none; a file this account may
// not read is removed and minted afresh. Two processes minting at once agree
// on the first one written.
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> proxy_init();
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> proxy_init_at(
    const std::filesystem::path& path, const private_file::Ops& ops = private_file::real_ops());

// The stored secret without minting ("loopback secret unavailable; proxy has
// not been started" when there is none).
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> for_profile();
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> for_profile_at(
    const std::filesystem::path& path, const private_file::Ops& ops = private_file::real_ops());

// Replaces the secret; every profile and token written before is stale.
[[nodiscard]] fsutil::IoResult<std::pair<ids::LoopbackSecret, std::filesystem::path>> reset();
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> reset_at(const std::filesystem::path& path,
                                                             const private_file::Ops& ops = private_file::real_ops());

// "<empty>", or the first 8 hex digits of the text's SHA-256.
std::string fingerprint(std::string_view text);

// What to tell the person whose agent was refused.
std::string reapply_hint();

// Length first, then every byte pair: the time taken depends on the lengths only.
bool constant_time_eq(std::string_view a, std::string_view b);
bool verify(std::string_view presented, const ids::LoopbackSecret& secret);

}  // namespace veltranquist_bridge::proxy::secret
