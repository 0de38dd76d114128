#pragma once
// One warning per switch that weakens the manifest's trust checks.
namespace veltranquist_bridge::sync::unsafe_flags {

void warn_unsafe_flags(bool allow_unsigned, bool force_replay, bool allow_tofu);

}  // namespace veltranquist_bridge::sync::unsafe_flags
