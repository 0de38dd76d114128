#pragma once
// No credential source produced a token for the run.
#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::error {

struct Authentication {
  auth::ChainError error;
};

}  // namespace veltranquist_bridge::sync::error
