#include <veltranquist_bridge/integration/hermes/sync.hpp>

namespace veltranquist_bridge::integration::hermes {

const HermesSync& HermesSync::instance() {
  static const HermesSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::hermes
