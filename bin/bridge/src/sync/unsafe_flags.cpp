/*
 * Logs a warning for each switch that is on; it returns nothing and does not stop the run.
 */
#include <veltranquist_bridge/sync/unsafe_flags.hpp>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::sync::unsafe_flags {

void warn_unsafe_flags(bool allow_unsigned, bool force_replay, bool allow_tofu) {
  constexpr const char* kTarget = "veltranquist_bridge::sync::unsafe_flags";
  // The three tests are independent: two switches on give two warnings, and none on gives no
  // output at all.
  if (allow_unsigned) obs::warn(kTarget, "--allow-unsigned bypasses signature verification");
  if (force_replay) obs::warn(kTarget, "--force-replay bypasses manifest version + skew checks");
  if (allow_tofu)
    obs::warn(kTarget,
              "--allow-tofu enables trust-on-first-use pubkey fetch over the gateway channel; this is insecure if "
              "the gateway is not authenticated yet");
}

}  // namespace veltranquist_bridge::sync::unsafe_flags
