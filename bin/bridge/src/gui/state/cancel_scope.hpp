#pragma once
// The jobs a page "cancel" request can stop.
#include <array>
#include <cstdint>
#include <string_view>

namespace veltranquist_bridge::gui::state::cancel {

enum class CancelScope : std::uint8_t { Sync, Login, SetGateway, GatewayProbe };
inline constexpr std::array<CancelScope, 4> kAllScopes{CancelScope::Sync, CancelScope::Login, CancelScope::SetGateway,
                                                       CancelScope::GatewayProbe};

// "sync", "login", "set gateway", "gateway probe"
constexpr std::string_view label(CancelScope scope) {
  constexpr std::array<std::string_view, 4> labels{"sync", "login", "set gateway", "gateway probe"};
  return labels[static_cast<std::size_t>(scope)];
}

}  // namespace veltranquist_bridge::gui::state::cancel

namespace veltranquist_bridge::gui::state {
using cancel::CancelScope;
}  // namespace veltranquist_bridge::gui::state
