#include <veltranquist_bridge/install/mdm/sync.hpp>

namespace veltranquist_bridge::install::mdm::sync {

const ClaudeDesktopMdmSync& ClaudeDesktopMdmSync::instance() {
  static const ClaudeDesktopMdmSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::install::mdm::sync
