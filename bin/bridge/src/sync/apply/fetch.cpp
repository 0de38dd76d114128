// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/fetch.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>

namespace veltranquist_bridge::sync::apply::fetch {

namespace {
constexpr std::string_view kTarget = "bridge::sync::fetch";
}

// Plain text comparison, so the same digest in a different letter case counts as a mismatch.
bool sha256_matches(std::string_view computed, std::string_view manifest_digest) { return computed == manifest_digest; }

// No outcome here is an error: whatever goes wrong, the empty result just makes fetch_one_file
// download the file. Reading and hashing happen on the calling thread.
std::optional<std::string> installed_copy(const std::filesystem::path& installed_plugin, const PluginFile& file) {
  auto path = safe_path::join_under(installed_plugin, file.path);
  if (!path) return std::nullopt;
  auto bytes = fsutil::read_optional_bytes(*path);
  // The outer check catches a failed read, the inner one a file that does not exist.
  if (!bytes || !*bytes) return std::nullopt;
  if (!sha256_matches(hash::sha256_hex(**bytes), file.sha256.as_str())) return std::nullopt;
  // Hands over the very bytes that were hashed, so a later change to the installed file cannot
  // reach the staged copy.
  return std::move(**bytes);
}

runtime::Task<std::expected<void, ApplyError>> fetch_one_file(runtime::Runtime& rt, gateway::GatewayClient client,
                                                              std::string bearer, PluginId plugin, PluginFile file,
                                                              std::filesystem::path target,
                                                              std::optional<std::string> installed) {
  std::string bytes;
  // These bytes are not hashed again, so callers must pass only what installed_copy returned for
  // this same file.
  if (installed) {
    obs::debug(kTarget, "installed file matches the manifest digest; reused without download",
               {{"plugin_id", plugin.as_str()}, {"path", file.path}});
    bytes = std::move(*installed);
  } else {
    // The bearer is moved into the single request; a second attempt in this function would need
    // its own copy.
    auto fetched = co_await client.fetch_plugin_file(plugin, file.path, std::move(bearer));
    if (!fetched) co_return std::unexpected(ApplyError(ApplyError::PluginFetch{fetched.error()}));
    auto actual = hash::sha256_hex(*fetched);
    if (!sha256_matches(actual, file.sha256.as_str()))
      co_return std::unexpected(ApplyError(
          ApplyError::HashMismatch{config::cat("file ", plugin.as_str(), "/", file.path), file.sha256, actual}));
    bytes = std::move(*fetched);
  }
  // Both branches meet here with bytes that match the digest. A failed download or a mismatch has
  // returned earlier, leaving the target untouched.
  auto written = co_await runtime::spawn_blocking(rt, [&] { return safe_path::write_plain(target, bytes); });
  if (!written) co_return std::unexpected(host_sync::error::io_error("write", target, written.error()));
  co_return std::expected<void, ApplyError>{};
}

}  // namespace veltranquist_bridge::sync::apply::fetch
