#pragma once
#include <cstdint>

namespace veltranquist_bridge::gui::hosts::state {
// Each host numbers its own probes; only the newest one's result is applied.
using ProbeSeq = std::uint64_t;
}  // namespace veltranquist_bridge::gui::hosts::state

namespace veltranquist_bridge::gui::hosts {
using state::ProbeSeq;
}  // namespace veltranquist_bridge::gui::hosts
