#pragma once
// The records the apply step keeps in the metadata folder for other processes
// and later runs: "user.json" and "mcp-servers.json", each read back after the
// write. The server list may carry upstream credentials in its headers, so it
// is private to the user; "user.json" is not.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace veltranquist_bridge::sync::apply::fragments {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::UserInfo;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;

inline constexpr std::string_view kUserFile = "user.json";

[[nodiscard]] std::expected<fsutil::FileReceipt, ApplyError> write_user(const std::filesystem::path& metadata_dir,
                                                                        const std::optional<UserInfo>& user);
[[nodiscard]] std::expected<fsutil::FileReceipt, ApplyError> write_mcp_servers(
    const std::filesystem::path& metadata_dir, std::string_view gateway, const std::vector<ManagedMcpServer>& servers);

}  // namespace veltranquist_bridge::sync::apply::fragments
