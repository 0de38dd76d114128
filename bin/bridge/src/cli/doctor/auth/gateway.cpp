/*
 * Reports on two things that later operations lean on: the key that signed manifests are checked
 * against, and the place where the OAuth client secret is kept. Both checks turn a state worked
 * out elsewhere into one line with advice, and change neither the pin nor the store. The level
 * matters to the caller, because a Fail changes the exit status of the doctor and a Warn does not.
 */
#include <veltranquist_bridge/cli/doctor/auth/gateway.hpp>

#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/trust.hpp>

namespace veltranquist_bridge::cli::doctor::auth::gateway {

namespace trust = config::trust;

// The pin belongs to a gateway, so its state is asked for the address in use, with the default
// filled in. A pin learned for another gateway is a failure because it blocks sync, while having
// no pin is only a warning.
Check check_pinned_pubkey(const config::Config& config) {
  constexpr std::string_view kLabel = "manifest pubkey pinned";
  const std::string configured = config::profile::gateway_url_or_default(config.gateway_url);
  auto state = trust::pinned_pubkey_state_for(config, configured);
  if (!state) return Check::fail("manifest pubkey", state.error().message());
  if (const auto* pinned = std::get_if<trust::Pinned>(&*state)) {
    return Check::ok(kLabel, std::string("from the ") + (pinned->from_config ? "config file" : "managed policy") +
                                 "; signed-manifest verification will reject pubkey rotation");
  }
  if (const auto* stale = std::get_if<trust::Stale>(&*state)) {
    return Check::fail(
        kLabel, "config-file pin was learned for " + stale->pinned.as_str() + " but the gateway is " + configured +
                    "; it blocks sync until explicitly replaced with `install --apply --pubkey <base64>`");
  }
  // Reached by every state that is neither Pinned nor Stale; a new alternative would be reported
  // as "no pinned pubkey" until it gets a branch of its own.
  return Check::warn(kLabel, "no pinned pubkey — first sync needs `--allow-tofu` or `install --apply --pubkey <b64>`");
}

Check check_credential_store(const veltranquist_bridge::auth::plugin_oauth::secret_store::SecretStore& store) {
  using veltranquist_bridge::auth::plugin_oauth::secret_store::Backend;
  constexpr std::string_view kLabel = "credential store";
  // There is no default label: a backend without a case would end in the in-memory warning after
  // the switch.
  switch (store.backend()) {
    case Backend::SecretService:
      return Check::ok(kLabel,
                       "OS credential store available for the OAuth client secret (the session's Secret Service)");
    case Backend::File:
      // Persistent and private to the user, but not the operating system's store.
      return Check::ok(kLabel,
                       "the OAuth client secret is kept in the bridge's own file store (one 0600 file per item in its "
                       "configuration folder): this session offers no Secret Service on a D-Bus session bus");
    // Leaves the switch for the shared return at the end, which also gives the function a result
    // on every path.
    case Backend::Memory: break;
    case Backend::None:
      return Check::warn(kLabel,
                         "no credential store: there is no configuration folder to keep the OAuth client "
                         "secret in, so every hook token request provisions a new client");
  }
  return Check::warn(
      kLabel,
      "no OS credential store (no Secret Service provider, and the kernel keyutils keyring is unavailable — Docker's "
      "default seccomp profile denies it). The OAuth client secret is held in the proxy's memory and re-provisioned on "
      "restart, so hooks work but nothing persists. Install gnome-keyring, or run with `--security-opt "
      "seccomp=unconfined`.");
}

}  // namespace veltranquist_bridge::cli::doctor::auth::gateway
