#pragma once
// Records that the gateway credential is unusable until the user signs in
// again. Engaged by the token cache; released by a successful refresh, by the
// desktop after a sign-in, or by itself once the credential on disk changes.
// Asio stays out of this header: watchers include runtime/watch.hpp.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/proxy/auth_state.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>

namespace veltranquist_bridge::runtime {
template <class T>
class WatchReceiver;
}

namespace veltranquist_bridge::proxy::sign_in_latch {

using CredentialBinding = auth::cache::CredentialBinding;

// The identity of the configured credential, read from disk now
// (`AuthConfig` when the configuration cannot be read, `AuthIo` when the
// binding cannot be computed).
using StampCapture = std::function<std::expected<CredentialBinding, forward::ForwardError>()>;
[[nodiscard]] std::expected<CredentialBinding, forward::ForwardError> capture_stamp();

class SignInLatch {
 public:
  explicit SignInLatch(StampCapture capture = capture_stamp);
  ~SignInLatch();
  SignInLatch(const SignInLatch&) = delete;
  SignInLatch& operator=(const SignInLatch&) = delete;

  // The first reason stays until the latch is released.
  void engage(const std::string& reason);
  // Whether a sign-in is still required; releases the latch when the
  // credential on disk is no longer the one it engaged on.
  bool engaged();
  void release();
  // A transient refresh failure: logged once per distinct reason.
  void defer(const std::string& reason);
  void clear_deferral();

  AuthState state() const;
  runtime::WatchReceiver<AuthState> subscribe() const;
  [[nodiscard]] std::expected<CredentialBinding, forward::ForwardError> capture() const { return capture_(); }

 private:
  struct Impl;
  StampCapture capture_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltranquist_bridge::proxy::sign_in_latch

namespace veltranquist_bridge::proxy {
using sign_in_latch::SignInLatch;
}  // namespace veltranquist_bridge::proxy
