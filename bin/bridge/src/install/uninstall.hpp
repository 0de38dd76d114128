#pragma once
// `uninstall`: the bridge's metadata, staging and update folders, the org
// plugins the last sync placed, the sync launch agent, the keys and files the
// bridge wrote for Claude Code, the configuration profile and the managed
// preferences (with administrator rights, each removal checked afterwards),
// and with a purge the stored credentials. The first failure ends the run;
// what was removed stays removed.
#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/install/install.hpp>

// The class itself, not a second one of the same name: plugin_oauth.hpp names
// it in plugin_oauth with a using-declaration, and a class declared there as
// well conflicts with that (clang rejects the pair; g++ lets it pass).
namespace veltranquist_bridge::auth::plugin_oauth::secret_store {
class SecretStore;
}
namespace veltranquist_bridge::auth::plugin_oauth {
using secret_store::SecretStore;
}

namespace veltranquist_bridge::install {

inline constexpr std::string_view kProfilePrompt =
    "Bridge needs administrator privileges to inspect and remove its managed profile.";
inline constexpr std::string_view kPrefsPrompt =
    "Bridge needs administrator privileges to remove its managed preferences.";

struct UninstallInputs {
  schedule::StatusCache* cache = nullptr;
  auth::plugin_oauth::SecretStore* secrets = nullptr;  // the purge's

  static UninstallInputs of(BridgeContext& ctx);
};

[[nodiscard]] InstallResult<UninstallReport> uninstall(bool purge, const UninstallInputs& inputs,
                                                       const Platform& platform = Platform::current());

// A string equal to the profile's payload identifier anywhere among the
// value's array items and member values (keys do not count).
bool profile_mentions(const boost::json::value& value);

}  // namespace veltranquist_bridge::install
