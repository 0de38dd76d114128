#pragma once
// Claude Desktop's policy installed as managed preferences, machine-wide and
// for the user (with the bridge's signing-key preferences when a key is
// given), under one administrator prompt for just the targets whose content
// changes; what is on disk is verified afterwards.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/mdm/prefs_platform.hpp>

namespace veltranquist_bridge::install::mdm::desktop_prefs {

inline constexpr std::string_view kPrompt =
    "Bridge needs administrator privileges to install the Claude Desktop managed preferences.";

// The account name that names the user's managed-preferences folder; refused
// when it could leave that folder.
[[nodiscard]] MdmResult<std::string> managed_prefs_user(const PrefsPlatform& platform);

// https, or http to a loopback host (localhost, 127.x.x.x, [::1]).
[[nodiscard]] MdmResult<> check_gateway_url(std::string_view url);

[[nodiscard]] MdmResult<MdmApplication> install_desktop_prefs(const payload::MdmContext& context,
                                                              std::string_view gateway_url,
                                                              const std::optional<std::string>& signing_key,
                                                              const PrefsPlatform& platform = PrefsPlatform::current());

}  // namespace veltranquist_bridge::install::mdm::desktop_prefs
