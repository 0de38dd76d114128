#include <veltranquist_bridge/integration/hermes/host.hpp>

#include <veltranquist_bridge/integration/app_launch.hpp>

namespace veltranquist_bridge::integration::hermes {

namespace unbuilt = integration::host_app::unbuilt;
namespace app_launch = integration::app_launch;

namespace {

constexpr std::string_view kApplication = "Hermes";

}  // namespace

const HermesHost& HermesHost::instance() {
  static const HermesHost app;
  return app;
}

AppInstallState HermesHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

std::expected<void, HostAppError> HermesHost::open() const {
  return unbuilt::refuse("opening Hermes");
}

}  // namespace veltranquist_bridge::integration::hermes
