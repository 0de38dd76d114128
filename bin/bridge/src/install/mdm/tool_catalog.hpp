#pragma once
// The tool names each managed MCP server offered when it was last probed
// through the proxy ("mcp-tools.json" in the metadata folder). Claude Desktop's
// tool policy names tools one by one, so a wildcard policy is expanded over
// these names; a server without names is withheld. Without a metadata folder
// every operation quietly does nothing.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>

namespace veltranquist_bridge::install::mdm::tool_catalog {

inline constexpr std::string_view kFileName = "mcp-tools.json";

// Server id -> its tool names, sorted and without duplicates.
using Catalog = std::map<std::string, std::vector<std::string>>;

std::optional<std::filesystem::path> catalog_path();

// A missing file is an empty catalogue. A failed read keeps its kind, a file
// that does not parse is "invalid data"; both read "{path}: {cause}".
[[nodiscard]] fsutil::IoResult<Catalog> read();
// An authenticated server's names replace its entry; any other state removes it.
[[nodiscard]] fsutil::IoResult<Catalog> record(const std::vector<proxy::mcp_probe::McpServerAuth>& probes);
// Drops the servers not among `ids`; the file is rewritten only when one was dropped.
[[nodiscard]] fsutil::IoResult<> retain(const std::vector<std::string>& ids);
// Deletes the file (and checks that it is gone).
[[nodiscard]] fsutil::IoResult<> invalidate();

}  // namespace veltranquist_bridge::install::mdm::tool_catalog
