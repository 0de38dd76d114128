#include <veltranquist_bridge/integration/codex/sync.hpp>

namespace veltranquist_bridge::integration::codex {

const CodexSync& CodexSync::instance() {
  static const CodexSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::codex
