#pragma once
// The bridge's profile in a host as a probe found it, classified against the
// profile the host should have.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/verdict.hpp>

// Only referred to here; its header is a heavy one (every host error case).
namespace veltranquist_bridge::integration::host_app::error {
class DesiredError;
}
namespace veltranquist_bridge::integration::host_app {
using error::DesiredError;
}

namespace veltranquist_bridge::integration::profile_state {

using verdict::ProfileCode;
using verdict::Tone;

// What drifted, from the roles of the drifted keys.
enum class StaleReason : std::uint8_t { LoopbackSecret, ProxyPort, ManagedServers, ModelList, Settings };

using Entries = std::map<std::string, std::string>;

// What `classify` compares.
struct ClassifyInput {
  const Entries& shown;     // the profile's entries as found, with display values
  const Entries& compared;  // the same entries with the values drift compares
  const std::expected<drift::DesiredProfile, host_app::DesiredError>& desired;
  const std::optional<std::string>& probe_error;
};

class ProfileState {
 public:
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Partial {
    std::vector<std::string> missing;
    bool operator==(const Partial&) const = default;
  };
  struct Installed {
    bool operator==(const Installed&) const = default;
  };
  struct Stale {
    std::vector<std::string> keys;
    StaleReason cause = StaleReason::Settings;
    bool operator==(const Stale&) const = default;
  };
  struct Unverifiable {
    std::string detail;
    bool operator==(const Unverifiable&) const = default;
  };
  using Value = std::variant<Absent, Partial, Installed, Stale, Unverifiable>;

  ProfileState() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> ProfileState(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)
  // Compiled once, in profile_state.cpp: the state is copied into every
  // snapshot and row, and each copy built the variant's copies and moves.
  ProfileState(const ProfileState&);
  ProfileState(ProfileState&&) noexcept;
  ProfileState& operator=(const ProfileState&);
  ProfileState& operator=(ProfileState&&) noexcept;
  ~ProfileState();

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  ProfileCode code() const { return static_cast<ProfileCode>(value_.index()); }

  // Absent "err", partial "warn", installed "ok", stale "warn", unverifiable "warn".
  verdict::Verdict<ProfileCode> verdict() const;
  // The missing keys of a partial profile; nothing for the other states.
  std::vector<std::string> missing_required() const;

  // Nothing found and no error: Absent. Entries found: Unverifiable when the
  // desired profile could not be built; Partial when a credential or endpoint
  // key is missing; Stale when anything drifted; else Installed. No entries but
  // an error: Unverifiable with that error.
  static ProfileState classify(const ClassifyInput& input);

  friend bool operator==(const ProfileState&, const ProfileState&) = default;

 private:
  Value value_;
};

}  // namespace veltranquist_bridge::integration::profile_state

namespace veltranquist_bridge::verdict {
template <>
struct Texts<integration::profile_state::StaleReason> {
  static constexpr std::array<std::string_view, 5> values{"loopback_secret", "proxy_port", "managed_servers",
                                                          "model_list", "settings"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::integration {
using profile_state::ProfileState;
using profile_state::StaleReason;
}  // namespace veltranquist_bridge::integration
