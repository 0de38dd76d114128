#pragma once
// Claude Code is enrolled by writing the gateway keys into its managed
// settings file: every session then sends its model traffic to the local proxy
// and takes its credential from the bridge's key helper.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

// The merge's error is named only: the callers of the merge include its header.
namespace veltranquist_bridge::install::mdm {
class MdmError;
}

namespace veltranquist_bridge::integration::claude_code_cli::enrol {

struct MergeReport {
  std::vector<std::string> lines;  // "wrote: ..." per file
  std::vector<fsutil::FileReceipt> receipts;
};

// Installs the credential helper, then merges the gateway keys for `origin`
// into the managed settings file; a file that forces a login method, or whose
// "env" is not an object, is refused and left unchanged.
[[nodiscard]] std::expected<MergeReport, install::mdm::MdmError> merge_gateway_keys(std::string_view origin);

// Claude Code's home folder exists, or "claude" is on the search path.
bool cli_installed();

// The Claude Code row when the tool is present.
const sync_only::SyncOnlyAgent* installed_agent();

}  // namespace veltranquist_bridge::integration::claude_code_cli::enrol
