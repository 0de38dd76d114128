#pragma once
// The record of the MCP server keys a host writer put into an agent's own
// configuration file, kept beside that file, so the next run removes exactly
// those keys and never a server the user added.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::mcp_sidecar {

using host_sync::ApplyError;
using Path = std::filesystem::path;

inline constexpr std::string_view kFileName = ".veltranquist-mcp.json";

struct Recorded {
  std::vector<std::string> slugs;  // in the order the writer gave them
};
VQ_JSON_RECORD(Recorded, def("slugs", &Recorded::slugs))

// The configuration file's path with its file name replaced by the sidecar's.
Path beside(const Path& config_file);

// The recorded keys; none when the file does not exist. A file that does not
// parse is an error, never an empty record.
[[nodiscard]] std::expected<std::vector<std::string>, ApplyError> read(const Path& sidecar);

// Records the keys (pretty JSON, 0600); no keys deletes the file.
[[nodiscard]] std::expected<void, ApplyError> write(const Path& sidecar, const std::vector<std::string>& slugs);

// Moves the record beside `config_file` from `recorded` (what the run read)
// to `owned` around `write_config`, the run's write of the file itself (which
// may write nothing). The record names every key of the bridge's in the file
// at every moment: before the file is written it records both sets, after it
// exactly `owned`. A run killed or failing in between leaves keys recorded
// that the file may not hold, never the reverse, and the next run strips them
// and records afresh. Temporaries that a killed write of either file left are
// removed first.
[[nodiscard]] std::expected<void, ApplyError> commit(
    const Path& config_file, const std::vector<std::string>& recorded, const std::vector<std::string>& owned,
    const std::function<std::expected<void, ApplyError>()>& write_config);

}  // namespace veltranquist_bridge::integration::mcp_sidecar
