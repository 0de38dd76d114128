#pragma once
// The profile facts of the device every host probe reads, or the one error
// that kept them from loading. Handed to the desktop's per-agent jobs, which
// hold it without the host operations and their errors.
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include <veltranquist_bridge/drift.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::install::profile_inputs {
class ProfileFacts;
class ProfileFactsError;
}  // namespace veltranquist_bridge::install::profile_inputs

namespace veltranquist_bridge::integration::host_app {
class HostApp;
namespace error {
class DesiredError;
}
using error::DesiredError;
}  // namespace veltranquist_bridge::integration::host_app

namespace veltranquist_bridge::integration::host_app::probe {

using install::profile_inputs::ProfileFacts;
using install::profile_inputs::ProfileFactsError;

class ProbeEnv {
 public:
  using Facts = std::variant<std::shared_ptr<const ProfileFacts>, std::shared_ptr<const ProfileFactsError>>;

  explicit ProbeEnv(Facts facts) : facts_(std::move(facts)) {}

  // The facts of this device; when they cannot be read, the failure is logged
  // once and kept, so each host reports its settings as unverifiable.
  static ProbeEnv for_bridge(BridgeContext& ctx);

  const Facts& facts() const { return facts_; }

  // The host's desired profile from the inputs of its profile identity.
  [[nodiscard]] static std::expected<drift::DesiredProfile, DesiredError> desired_for(const ProbeEnv& env,
                                                                                      const HostApp& host);

 private:
  Facts facts_;
};

}  // namespace veltranquist_bridge::integration::host_app::probe

namespace veltranquist_bridge::integration::host_app {
using probe::ProbeEnv;
}
