#include <veltranquist_bridge/integration/opencode/sync.hpp>

namespace veltranquist_bridge::integration::opencode {

const OpenCodeSync& OpenCodeSync::instance() {
  static const OpenCodeSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::opencode
