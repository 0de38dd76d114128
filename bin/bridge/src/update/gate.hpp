#pragma once
// Whether an automatic update may start: never two at once, not again within a
// cool-down that depends on what triggered it, and only when the organisation's
// manifest asks for staged updates. An admitted attempt holds a `Permit`.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_bridge/update.hpp>
#include <veltranquist_models/bridge/update_policy.hpp>

namespace veltranquist_bridge::update::gate {

using veltranquist_models::bridge::update_policy::AutoUpdatePolicy;
using Clock = std::chrono::steady_clock;

enum class Trigger { Schedule, Wake, Unsupported };

// Measured from the last admitted attempt; none for `Wake`.
std::optional<std::chrono::seconds> cool_down(Trigger trigger);

// The organisation's policy as the gate sees it.
struct AutoUpdateDecision {
  struct Delivered {
    AutoUpdatePolicy policy;
  };
  struct Withheld {};
  struct Unreadable {
    std::string error;
  };
  std::variant<Delivered, Withheld, Unreadable> value;

  std::string describe() const;
  bool allows_staging() const;
};

// From the last-sync record of the configured gateway.
AutoUpdateDecision auto_update_policy();

// Why an attempt did not start.
struct Skipped {
  struct PolicyOff {
    AutoUpdateDecision decision;
  };
  struct Recently {};
  struct Running {};
  std::variant<PolicyOff, Recently, Running> value;

  std::string message() const;
};

class Permit;

// A shared handle: copies refer to the same gate.
class UpdateGate {
 public:
  using Now = std::function<Clock::time_point()>;
  using PolicyReader = std::function<AutoUpdateDecision()>;

  UpdateGate();
  // Tests give the clock and the policy reader.
  UpdateGate(Now now, PolicyReader policy);

  [[nodiscard]] std::expected<Permit, Skipped> begin(Trigger trigger) const;

  bool running() const;
  std::optional<Clock::time_point> last_attempt() const;

 private:
  friend class Permit;
  struct State {
    std::mutex mutex;
    bool running = false;
    std::optional<Clock::time_point> last_attempt;
    Now now;
    PolicyReader policy;
  };
  std::optional<Skipped> admission(const State& s, Trigger trigger) const;
  std::shared_ptr<State> state_;
};

// Proof of an admitted attempt; dropping it ends the attempt.
class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)), trigger_(other.trigger_) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  Trigger trigger() const { return trigger_; }

  // A newer release to stage, or none when this build is current. The
  // platform's preflight comes first: an application that cannot replace
  // itself is never updated automatically.
  runtime::Task<UpdateResult<std::optional<Release>>> check(const gateway::GatewayClient& client, std::string bearer,
                                                            const Platform& platform = system_platform()) const;

  // Installs the release; the permit ends with the task's work, whatever the outcome.
  static runtime::Task<UpdateResult<std::filesystem::path>> stage(Permit permit, const gateway::GatewayClient& client,
                                                                  std::string bearer, Release release,
                                                                  Progress progress,
                                                                  const Platform& platform = system_platform());

 private:
  friend class UpdateGate;
  Permit(std::shared_ptr<UpdateGate::State> state, Trigger trigger) : state_(std::move(state)), trigger_(trigger) {}
  void release();

  std::shared_ptr<UpdateGate::State> state_;
  Trigger trigger_;
};

}  // namespace veltranquist_bridge::update::gate
