#pragma once
// The root every machine-wide file is found under: the agents' policy
// folders, the managed preferences, the org-plugins folder. SYSTEM_ROOT when
// set and not empty (tests point it into their own folder), else "/".
#include <veltranquist_bridge/system_root.hpp>

namespace veltranquist_bridge::machine_root {

SystemRoot current();

}  // namespace veltranquist_bridge::machine_root
