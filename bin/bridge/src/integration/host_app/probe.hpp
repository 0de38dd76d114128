#pragma once
// What every host probe shares: the profile facts of the device (or the one
// error that kept them from loading), and the steps that turn what a host's
// reader found into a snapshot.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::install::profile_inputs {
class ProfileFacts;
}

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

// What a host's profile reader found.
struct ProfileReadout {
  std::optional<std::string> source;            // the source label: a path or a domain
  std::optional<std::string> error;             // why it could not read everything
  std::map<std::string, std::string> shown;     // entries with the values shown to the user
  std::map<std::string, std::string> compared;  // the same entries with the values drift compares
};

// The common end of every probe: classify the readout against the host's
// desired profile, add the processes, the install state and the time.
std::unique_ptr<HostAppSnapshot> finish_probe(const HostApp& host, const ProbeEnv& env, ProfileReadout readout,
                                              const HostProcesses& processes, bool update_needs_approval = false);

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix();

}  // namespace veltranquist_bridge::integration::host_app::probe

namespace veltranquist_bridge::integration::host_app {
using probe::ProbeEnv;
}
