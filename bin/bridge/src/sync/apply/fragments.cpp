/*
 * Turns the user and the MCP server list into JSON records, each sent through one helper that
 * writes and then verifies, so a returned receipt stands for content confirmed on disk.
 */
#include <veltranquist_bridge/sync/apply/fragments.hpp>

#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::sync::apply::fragments {

namespace {

using Path = std::filesystem::path;

// Verification also runs when the content was already up to date and nothing was written, so the
// caller gets a receipt either way. The error names the step that failed, "write" or "verify".
std::expected<fsutil::FileReceipt, ApplyError> verified_write(const Path& path, const std::string& bytes, mode_t mode) {
  if (auto w = fsutil::write_if_changed(path, bytes, mode); !w)
    return std::unexpected(host_sync::error::io_error("write", path, w.error()));
  auto receipt = fsutil::FileReceipt::verify(path, bytes);
  if (!receipt) return std::unexpected(host_sync::error::io_error("verify", path, receipt.error()));
  return std::move(*receipt);
}

}  // namespace

std::expected<fsutil::FileReceipt, ApplyError> write_user(const Path& metadata_dir,
                                                          const std::optional<UserInfo>& user) {
  // Without a user the file holds a literal null, which replaces the record of an earlier user
  // instead of leaving it behind.
  const std::string text = user ? veltranquist_json::to_string_pretty(*user) : std::string("null");
  return verified_write(metadata_dir / std::string(kUserFile), text, fsutil::kMode0644);
}

std::expected<fsutil::FileReceipt, ApplyError> write_mcp_servers(const Path& metadata_dir, std::string_view gateway,
                                                                 const std::vector<ManagedMcpServer>& servers) {
  // Checked before any write, so an invalid gateway URL leaves the previous file as it was. An
  // empty server list is no error: it is written and clears earlier entries.
  auto url = veltranquist_identifiers::ValidatedUrl::try_new(gateway);
  if (!url) return std::unexpected(ApplyError::Serialize{"managed MCP servers", url.error().message()});
  const std::string text =
      veltranquist_json::to_string_pretty(mcp_registry::McpServersFragment{std::move(*url), servers});
  return verified_write(metadata_dir / std::string(mcp_registry::kServersFile), text, fsutil::kMode0600);
}

}  // namespace veltranquist_bridge::sync::apply::fragments
