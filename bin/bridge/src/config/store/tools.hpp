#pragma once
// The operating-system tools the bridge runs (the property-list converter, the
// preferences cache daemon's killer, the administrator prompt, id, chown,
// systemctl), behind one small interface that tests script. A tool this system
// does not have is reported as unavailable.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::config::store::tools {

// What a finished run left behind.
struct ToolOutput {
  int status = 0;  // exit status; -1 when a signal ended the tool
  std::string out;
  std::string err;
};

// A tool run: its output, or why it could not be started.
using ToolResult = std::expected<ToolOutput, fsutil::IoError>;

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `program` with `args`, capturing both output streams.
  [[nodiscard]] virtual ToolResult run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The failure of a tool that this system does not have: kind "not supported",
// text "{program} is not available on this system".
fsutil::IoError tool_unavailable(std::string_view program);
bool is_tool_unavailable(const fsutil::IoError& err);

// The runner of this platform: runs the real tool and waits for it. A program
// given as a path must exist there; a bare name is looked up on PATH. Either
// missing is `tool_unavailable`. Standard input is connected to nothing.
std::shared_ptr<ToolRunner> system_tool_runner();

// A tool's standard error as shown in messages: invalid UTF-8 replaced by U+FFFD,
// surrounding white space trimmed.
std::string tool_stderr_text(std::string_view bytes);

}  // namespace veltranquist_bridge::config::store::tools
