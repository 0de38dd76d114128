#include <veltranquist_bridge/integration/cowork_artifacts/sync.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

const CoworkArtifactsSync& CoworkArtifactsSync::instance() {
  static const CoworkArtifactsSync writer;
  return writer;
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts
