#pragma once
// The manifest's per-host model filter, apart from the manifest record.
#include <map>
#include <string>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_models::bridge::manifest {

// Model-protocol names per host, ordered by host kind.
using HostModelProtocols = std::map<host::HostKind, std::vector<std::string>>;

}  // namespace veltranquist_models::bridge::manifest
