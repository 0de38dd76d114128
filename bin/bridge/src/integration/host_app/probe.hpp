#pragma once
// What every host probe shares: the profile facts of the device (or the one
// error that kept them from loading), and the steps that turn what a host's
// reader found into a snapshot.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe_env.hpp>

namespace veltranquist_bridge::integration::host_app::probe {

// What a host's profile reader found.
struct ProfileReadout {
  std::optional<std::string> source;            // the source label: a path or a domain
  std::optional<std::string> error;             // why it could not read everything
  std::map<std::string, std::string> shown;     // entries with the values shown to the user
  std::map<std::string, std::string> compared;  // the same entries with the values drift compares
};

// The common end of every probe: classify the readout against the host's
// desired profile, add the processes, the install state and the time.
std::unique_ptr<HostAppSnapshot> finish_probe(const HostApp& host, const ProbeEnv& env, ProfileReadout readout,
                                              const HostProcesses& processes, bool update_needs_approval = false);

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix();

}  // namespace veltranquist_bridge::integration::host_app::probe

namespace veltranquist_bridge::integration::host_app {
using probe::ProbeEnv;
}
