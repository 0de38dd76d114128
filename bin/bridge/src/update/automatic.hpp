#pragma once
// The gate that admits one automatic self-update at a time, as the proxy sees
// it: a seam over the self-update engine's gate (update/gate.hpp), so that
// tests give their own.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/update/ui_state.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::update::automatic {

enum class Trigger { Schedule, Wake, Unsupported };

struct Skipped {
  enum class Why { PolicyOff, Recent, Running };
  Why why = Why::PolicyOff;
  std::string reason;  // PolicyOff only

  // "automatic updates are off: {}", "an automatic update was attempted
  // recently", "an automatic update is already running"
  std::string message() const;
};

// Held while one automatic update runs; dropping it releases the gate.
class Permit {
 public:
  virtual ~Permit() = default;
  // The release to stage (its version and release notes), when a newer one is offered.
  virtual runtime::Task<std::expected<std::optional<UpdateStatus::Available>, std::string>> check(
      std::string gateway_url, std::string bearer, const gateway::http::Client& client) = 0;
  // Downloads, verifies and installs the release for the next launch, reporting
  // the download to `progress` when there is one; its version.
  virtual runtime::Task<std::expected<std::string, std::string>> stage(std::string gateway_url, std::string bearer,
                                                                       const gateway::http::Client& client,
                                                                       Progress progress) = 0;
};

class UpdateGate {
 public:
  virtual ~UpdateGate() = default;
  virtual std::expected<std::unique_ptr<Permit>, Skipped> begin(Trigger trigger) = 0;
};

// The process's one gate over the self-update engine.
std::shared_ptr<UpdateGate> gate_of_this_build();

}  // namespace veltranquist_bridge::update::automatic
