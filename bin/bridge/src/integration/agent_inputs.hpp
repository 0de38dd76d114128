#pragma once
// Everything the verdict of one agent reads, gathered by the desktop's host
// handlers from the latest probe, the last sync and the proxy's last probe.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/integration/host_app/snapshot.hpp>
#include <veltranquist_bridge/verdict.hpp>

namespace veltranquist_bridge::integration::agent_inputs {

enum class AgentSurface : std::uint8_t { LocalProfile, SyncOnly };

// The operating-system step a profile install left open for one agent.
class PendingStep {
 public:
  struct None {
    bool operator==(const None&) const = default;
  };
  struct AwaitingApproval {
    std::uint64_t since_unix = 0;  // when the profile was handed to the system
    bool operator==(const AwaitingApproval&) const = default;
  };
  struct RestartPending {
    bool operator==(const RestartPending&) const = default;
  };
  using Value = std::variant<None, AwaitingApproval, RestartPending>;

  PendingStep() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> PendingStep(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  bool is_none() const { return std::holds_alternative<None>(value_); }

  // An approval wait ends once the profile is present (a restart remains when
  // the agent runs); a pending restart ends once the agent is seen stopped.
  static PendingStep after_probe(const PendingStep& step, const HostAppSnapshot& snapshot);

  friend bool operator==(const PendingStep&, const PendingStep&) = default;

 private:
  Value value_;
};

// One host-writer failure of the last sync run that concerns this agent.
struct ApplyFailure {
  std::string emitter;
  std::string error;
  bool needs_elevation = false;

  bool operator==(const ApplyFailure&) const = default;
};

struct AgentInputs {
  PendingStep pending;
  std::vector<std::string> keyless_providers;       // model providers of the agent without a key
  std::vector<std::string> personal_key_providers;  // providers awaiting the user's personal key
  bool models_known = false;
  bool has_models = false;
  std::vector<ApplyFailure> failures;
  verdict::ProxyProbeState proxy_probe = verdict::ProxyProbeState::Unknown;
  std::optional<HostAppSnapshot> snapshot;
  bool has_download = false;
  AgentSurface surface = AgentSurface::LocalProfile;
  bool probed = false;  // sync-only agents: a probe result exists
  bool routed = false;  // sync-only agents: traffic goes through the gateway
  bool can_open = false;

  // Compiled once, in agent_inputs.cpp: the inputs hold the probe's snapshot
  // and the pending step's variant.
  AgentInputs();
  AgentInputs(const AgentInputs&);
  AgentInputs(AgentInputs&&) noexcept;
  AgentInputs& operator=(const AgentInputs&);
  AgentInputs& operator=(AgentInputs&&) noexcept;
  ~AgentInputs();
};

}  // namespace veltranquist_bridge::integration::agent_inputs

namespace veltranquist_bridge::integration {
using agent_inputs::AgentInputs;
using agent_inputs::AgentSurface;
using agent_inputs::ApplyFailure;
using agent_inputs::PendingStep;
}  // namespace veltranquist_bridge::integration
