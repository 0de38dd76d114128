/*
 * Holds the reason a sign-in is needed in a watch channel, next to a stamp of the credential that
 * was on disk when the latch engaged. Asking whether it is engaged captures the stamp again and
 * releases the latch once the two differ, so a change on disk needs no call to release().
 * Deferrals are kept apart: they only cut repeated log lines and do not reach the watchers.
 * Captures run on the calling thread, with neither mutex held.
 */
#include <veltranquist_bridge/proxy/sign_in_latch.hpp>

#include <mutex>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

namespace veltranquist_bridge::proxy::sign_in_latch {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::sign_in_latch";
}

[[nodiscard]] std::expected<CredentialBinding, forward::ForwardError> capture_stamp() {
  auto config = config::Config::load();
  if (!config) return std::unexpected(forward::error::AuthConfig{std::move(config.error())});
  auto binding = CredentialBinding::capture(*config);
  if (!binding) return std::unexpected(forward::error::AuthIo{std::move(binding.error())});
  return std::move(*binding);
}

struct SignInLatch::Impl {
  runtime::WatchSender<AuthState> state = runtime::watch_channel<AuthState>(std::nullopt).first;
  std::mutex stamp_mu;
  std::optional<CredentialBinding> engaged_stamp;
  std::mutex deferred_mu;
  std::optional<std::string> deferred;
};

SignInLatch::SignInLatch(StampCapture capture) : capture_(std::move(capture)), impl_(std::make_unique<Impl>()) {}
SignInLatch::~SignInLatch() = default;

void SignInLatch::engage(const std::string& reason) {
  if (impl_->state.borrow()) return;
  obs::warn(kTarget, "token cache latched: sign-in required", {{"reason", reason}});
  auto stamp = capture_();
  std::string text = stamp ? reason : reason + "; credential identity unavailable: " + stamp.error().message();
  {
    // Stored before the state is sent, since engaged() reads the two in the opposite order:
    // whoever sees the reason finds the stamp that goes with it.
    std::lock_guard lock(impl_->stamp_mu);
    impl_->engaged_stamp = stamp ? std::optional<CredentialBinding>(std::move(*stamp)) : std::nullopt;
  }
  impl_->state.send(std::move(text));
}

bool SignInLatch::engaged() {
  if (!impl_->state.borrow()) return false;
  std::optional<CredentialBinding> stamp;
  {
    std::lock_guard lock(impl_->stamp_mu);
    stamp = impl_->engaged_stamp;
  }
  // With no stamp to compare, a change on disk cannot be seen, and only release() ends the latch.
  if (!stamp) return true;
  auto now = capture_();
  // A failed capture proves no change, so it keeps the latch engaged.
  if (!now || *now == *stamp) return true;
  obs::info(kTarget, "credentials changed on disk; sign-in latch released");
  release();
  return false;
}

void SignInLatch::release() {
  {
    std::lock_guard lock(impl_->stamp_mu);
    impl_->engaged_stamp.reset();
  }
  // Nothing is sent when the latch is not engaged, so a routine refresh does not wake the
  // watchers.
  if (!impl_->state.borrow()) return;
  obs::info(kTarget, "token cache re-armed");
  impl_->state.send(std::nullopt);
}

void SignInLatch::defer(const std::string& reason) {
  std::lock_guard lock(impl_->deferred_mu);
  // Only the last reason is kept, so A, A, B, A logs three times.
  if (impl_->deferred == reason) return;
  obs::warn(kTarget, "credential refresh deferred; will retry", {{"reason", reason}});
  impl_->deferred = reason;
}

void SignInLatch::clear_deferral() {
  std::optional<std::string> was;
  {
    std::lock_guard lock(impl_->deferred_mu);
    was = std::exchange(impl_->deferred, std::nullopt);
  }
  if (was) obs::info(kTarget, "gateway reachable again; credential renewed without sign-in");
}

AuthState SignInLatch::state() const { return impl_->state.borrow(); }

runtime::WatchReceiver<AuthState> SignInLatch::subscribe() const { return impl_->state.subscribe(); }

}  // namespace veltranquist_bridge::proxy::sign_in_latch
