/*
 * Turns what a probe found in a host into one of five states, and a state into a code and a tone.
 * classify first settles whether there is anything to compare, then diffs it with the desired
 * profile and reads the roles of the differing keys; the other methods only read the state it
 * made.
 */
#include <veltranquist_bridge/integration/profile_state.hpp>

#include <algorithm>

#include <veltranquist_bridge/integration/host_app/error.hpp>

namespace veltranquist_bridge::integration::profile_state {

using drift::EntryRole;

verdict::Verdict<ProfileCode> ProfileState::verdict() const {
  // Indexed by the variant's index, so this list, the alternatives of Value and ProfileCode must
  // keep one order: index 2 is Installed and gives Ok.
  static constexpr std::array<Tone::Value, 5> tones{Tone::Err, Tone::Warn, Tone::Ok, Tone::Warn, Tone::Warn};
  const auto c = code();
  return {tones[static_cast<std::size_t>(c)], c};
}

std::vector<std::string> ProfileState::missing_required() const {
  if (auto* p = as<Partial>()) return p->missing;
  return {};
}

ProfileState ProfileState::classify(const ClassifyInput& in) {
  if (in.shown.empty()) {
    if (in.probe_error) return Unverifiable{*in.probe_error};
    return Absent{};
  }
  if (!in.desired) return Unverifiable{"the expected settings could not be built: " + in.desired.error().message()};
  const auto& desired = *in.desired;
  const auto d = drift::diff(desired, in.compared);
  const bool required_missing = std::any_of(d.missing.begin(), d.missing.end(), [&](const std::string& key) {
    const auto role = desired.role_of(key);
    return role == EntryRole::Credential || role == EntryRole::GatewayUrl;
  });
  // One missing credential or gateway key is enough, but the state then lists all missing keys,
  // not just those two roles.
  if (required_missing) return Partial{d.missing};
  if (d.empty()) return Installed{};

  const auto keys = d.keys();
  const auto any_role = [&](EntryRole r) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return desired.role_of(k) == r; });
  };
  // The first matching role wins: if credential and models both drifted, the cause is
  // LoopbackSecret.
  StaleReason cause = StaleReason::Settings;
  if (any_role(EntryRole::Credential)) {
    cause = StaleReason::LoopbackSecret;
  } else if (any_role(EntryRole::GatewayUrl)) {
    cause = StaleReason::ProxyPort;
  } else if (any_role(EntryRole::McpServers)) {
    cause = StaleReason::ManagedServers;
  } else if (any_role(EntryRole::Models)) {
    cause = StaleReason::ModelList;
  }
  return Stale{keys, cause};
}

ProfileState::ProfileState(const ProfileState&) = default;
ProfileState::ProfileState(ProfileState&&) noexcept = default;
ProfileState& ProfileState::operator=(const ProfileState&) = default;
ProfileState& ProfileState::operator=(ProfileState&&) noexcept = default;
ProfileState::~ProfileState() = default;

}  // namespace veltranquist_bridge::integration::profile_state
