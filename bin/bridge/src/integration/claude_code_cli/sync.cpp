#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>

namespace veltranquist_bridge::integration::claude_code_cli {

const ClaudeCodeCliSync& ClaudeCodeCliSync::instance() {
  static const ClaudeCodeCliSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::claude_code_cli
