#pragma once
// The automatic-update gate, by the name it had when the installer held it.
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge::install {
namespace update_gate = update::automatic;
}  // namespace veltranquist_bridge::install
