#pragma once
// The doctor's checks of the configuration file, the credential sources, the
// cached bearer's gateway and the install record.
#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/config/config.hpp>

namespace veltranquist_bridge::cli::doctor::auth::config_file {

Check check_config_file();
Check check_credential_source(const config::Config& config);
Check check_cached_gateway(const config::Config& config);
Check check_install_record(const config::Config& config);

}  // namespace veltranquist_bridge::cli::doctor::auth::config_file
