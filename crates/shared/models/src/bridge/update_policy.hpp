#pragma once
// Whether the bridge may update itself, as the manifest delivers it.
#include <cstdint>
#include <ostream>
#include <string_view>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::update_policy {

enum class AutoUpdatePolicy : std::uint8_t { Disabled, Staged };
VQ_JSON_ENUM(AutoUpdatePolicy, P{AutoUpdatePolicy::Disabled, "disabled"}, P{AutoUpdatePolicy::Staged, "staged"})

// "Disabled" or "Staged", as the self-update's status texts show it.
constexpr std::string_view debug_name(AutoUpdatePolicy p) {
  return p == AutoUpdatePolicy::Disabled ? "Disabled" : "Staged";
}
inline std::ostream& operator<<(std::ostream& os, AutoUpdatePolicy p) { return os << debug_name(p); }

}  // namespace veltranquist_models::bridge::update_policy
