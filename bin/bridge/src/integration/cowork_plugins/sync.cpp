#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

const CoworkSync& CoworkSync::instance() {
  static const CoworkSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::cowork_plugins
