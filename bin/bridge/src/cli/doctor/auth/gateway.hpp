#pragma once
// The doctor's checks of the manifest-signing pin and of the store that holds
// the plugin OAuth client's secret.
#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>
#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/config/config.hpp>

namespace veltranquist_bridge::cli::doctor::auth::gateway {

Check check_pinned_pubkey(const config::Config& config);
Check check_credential_store(const veltranquist_bridge::auth::plugin_oauth::secret_store::SecretStore& store);

}  // namespace veltranquist_bridge::cli::doctor::auth::gateway
