#pragma once
// The sign-in latch's state by itself, for those that only read or watch it
// (proxy/sign_in_latch.hpp has the latch).
#include <optional>
#include <string>

namespace veltranquist_bridge::proxy::sign_in_latch {
// Absent: upstream use is allowed. Present: why a sign-in is required.
using AuthState = std::optional<std::string>;
}  // namespace veltranquist_bridge::proxy::sign_in_latch

namespace veltranquist_bridge::proxy {
using sign_in_latch::AuthState;
}
