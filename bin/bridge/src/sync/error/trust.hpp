#pragma once
// The pinned trust state could not be read or does not hold.
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::error {

struct Trust {
  config::trust::TrustError error;
};

}  // namespace veltranquist_bridge::sync::error
