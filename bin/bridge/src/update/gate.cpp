// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/update/gate.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::update::gate {

// The waits are 6 hours for Schedule and 30 minutes for Unsupported. The trigger asking now picks
// the wait, not the one that ran last: 40 minutes after any admitted attempt, Unsupported passes
// while Schedule is still refused.
std::optional<std::chrono::seconds> cool_down(Trigger trigger) {
  switch (trigger) {
    case Trigger::Schedule: return std::chrono::seconds(21600);
    case Trigger::Wake: return std::nullopt;
    case Trigger::Unsupported: return std::chrono::seconds(1800);
  }
  return std::nullopt;
}

std::string AutoUpdateDecision::describe() const {
  if (const auto* d = std::get_if<Delivered>(&value)) {
    return std::string(veltranquist_models::bridge::update_policy::debug_name(d->policy)) +
           " (delivered by the gateway)";
  }
  if (const auto* u = std::get_if<Unreadable>(&value)) {
    return "withheld (last-sync sentinel unreadable: " + u->error + ")";
  }
  return "withheld (no manifest synced yet)";
}

// Fails closed: a withheld or unreadable policy refuses just as a delivered policy other than
// Staged does.
bool AutoUpdateDecision::allows_staging() const {
  const auto* d = std::get_if<Delivered>(&value);
  return d && d->policy == AutoUpdatePolicy::Staged;
}

// The result has two layers: a failed read gives Unreadable, and a successful read that holds no
// policy gives Withheld.
AutoUpdateDecision auto_update_policy() {
  auto stored = last_sync::last_synced_auto_update_policy();
  if (!stored) return {AutoUpdateDecision::Unreadable{stored.error().message()}};
  if (!*stored) return {AutoUpdateDecision::Withheld{}};
  return {AutoUpdateDecision::Delivered{**stored}};
}

std::string Skipped::message() const {
  if (const auto* off = std::get_if<PolicyOff>(&value)) return "automatic updates are off: " + off->decision.describe();
  if (std::holds_alternative<Recently>(value)) return "an automatic update was attempted recently";
  return "an automatic update is already running";
}

UpdateGate::UpdateGate() : UpdateGate(Clock::now, auto_update_policy) {}

// The state lives behind a shared pointer so that copies of the gate and its permits use one
// mutex, and a permit can still release after the gate itself is gone.
UpdateGate::UpdateGate(Now now, PolicyReader policy) : state_(std::make_shared<State>()) {
  state_->now = std::move(now);
  state_->policy = std::move(policy);
}

// The caller must hold the mutex. Running is tested before the cool-down, so an attempt in
// progress is reported as such even within the wait. The comparison is strict: a Schedule exactly
// 21600 seconds after the last attempt is admitted.
std::optional<Skipped> UpdateGate::admission(const State& s, Trigger trigger) const {
  if (s.running) return Skipped{Skipped::Running{}};
  const auto wait = cool_down(trigger);
  if (wait && s.last_attempt && s.now() - *s.last_attempt < *wait) return Skipped{Skipped::Recently{}};
  return std::nullopt;
}

std::expected<Permit, Skipped> UpdateGate::begin(Trigger trigger) const {
  {
    // This early test spares the policy read when the attempt would be refused anyway; the
    // decision that counts is made under the second lock.
    std::lock_guard lock(state_->mutex);
    if (auto refused = admission(*state_, trigger)) return std::unexpected(std::move(*refused));
  }
  // A file read: never under the lock.
  auto decision = state_->policy();
  // A policy refusal returns before `last_attempt` is set, so it costs no cool-down and a later
  // call may try again at once.
  if (!decision.allows_staging()) return std::unexpected(Skipped{Skipped::PolicyOff{std::move(decision)}});
  std::lock_guard lock(state_->mutex);
  // Another caller may have been admitted meanwhile.
  if (auto refused = admission(*state_, trigger)) return std::unexpected(std::move(*refused));
  // Both fields change under the same lock as the repeated test, so two callers cannot both be
  // admitted. The cool-down runs from admission, and an attempt that later fails still counts.
  state_->running = true;
  state_->last_attempt = state_->now();
  // Moving the permit into the result leaves the temporary with a null `state_`, so its destructor
  // returns before locking the mutex, which is still held here.
  return Permit(state_, trigger);
}

bool UpdateGate::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::optional<Clock::time_point> UpdateGate::last_attempt() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_attempt;
}

Permit& Permit::operator=(Permit&& other) noexcept {
  // Without this test, self-assignment would release the attempt the permit is holding. Otherwise
  // the attempt held so far ends before the other is taken over.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    trigger_ = other.trigger_;
  }
  return *this;
}

// Does nothing on a permit that was moved from or already released, so the destructor may follow
// an explicit call. `last_attempt` stays, so the cool-down outlives the permit.
void Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
  state_.reset();
}

// Leaves the permit held whatever the result, so that the same attempt can go on to stage().
runtime::Task<UpdateResult<std::optional<Release>>> Permit::check(const gateway::GatewayClient& client,
                                                                  std::string bearer, const Platform& platform) const {
  if (auto ready = install::preflight(platform); !ready) co_return std::unexpected(std::move(ready.error()));
  auto found = co_await update::check(client, std::move(bearer), platform);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->status.available()) {
    // Only this trigger makes a missing release worth a warning: the gateway rejects the running
    // version, yet there is nothing to move to.
    if (trigger_ == Trigger::Unsupported) {
      obs::warn(kTarget, "the gateway reports this bridge as unsupported but offers no newer release",
                {{"version", std::string(brand::get().version)}});
    }
    co_return std::optional<Release>();
  }
  co_return std::optional<Release>(std::move(found->release));
}

runtime::Task<UpdateResult<std::filesystem::path>> Permit::stage(Permit permit, const gateway::GatewayClient& client,
                                                                 std::string bearer, Release release, Progress progress,
                                                                 const Platform& platform) {
  Permit held = std::move(permit);
  auto staged = co_await update::apply(client, std::move(bearer), std::move(release), std::move(progress), platform);
  if (staged) obs::info(kTarget, "automatic update staged; the next launch runs it");
  // Released by hand so that the gate is open before the awaiting caller resumes, not when the
  // coroutine's frame is destroyed. If the install throws, the destructor of `held` releases it.
  held.release();
  co_return staged;
}

}  // namespace veltranquist_bridge::update::gate
