#pragma once
// The jobs a page "cancel" request can stop, one token each.
#include <array>
#include <cstdint>
#include <string_view>

#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::gui::state::cancel {

enum class CancelScope : std::uint8_t { Sync, Login, SetGateway, GatewayProbe };
inline constexpr std::array<CancelScope, 4> kAllScopes{CancelScope::Sync, CancelScope::Login, CancelScope::SetGateway,
                                                       CancelScope::GatewayProbe};

// "sync", "login", "set gateway", "gateway probe"
constexpr std::string_view label(CancelScope scope) {
  constexpr std::array<std::string_view, 4> labels{"sync", "login", "set gateway", "gateway probe"};
  return labels[static_cast<std::size_t>(scope)];
}

// Copies share one flag; the job polls it (the sync run already takes this type).
using CancelToken = sync::CancelToken;

}  // namespace veltranquist_bridge::gui::state::cancel

namespace veltranquist_bridge::gui::state {
using cancel::CancelScope;
using cancel::CancelToken;
}  // namespace veltranquist_bridge::gui::state
