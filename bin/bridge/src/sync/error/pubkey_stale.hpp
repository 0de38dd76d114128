#pragma once
// The signing key on file was pinned for another gateway.
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::error {

struct PubkeyStale {
  config::trust::GatewayIdentity pinned_for;
  config::trust::GatewayIdentity current;
};

}  // namespace veltranquist_bridge::sync::error
