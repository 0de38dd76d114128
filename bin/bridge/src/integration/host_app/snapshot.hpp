#pragma once
// What a probe of one host found and what a profile generation wrote: the
// values the desktop keeps and shows, apart from the host operations (their
// errors, processes and files).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/integration/profile_state.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::integration::host_app {

using veltranquist_models::HostKind;
using verdict::AppInstallState;

// One probe of one host.
struct HostAppSnapshot {
  HostKind host_id = HostKind::ClaudeCode;
  std::string_view display_name;
  ProfileState profile_state;
  std::optional<std::string> profile_source;        // a file path or a preferences domain
  std::map<std::string, std::string> profile_keys;  // as shown to the user
  // Why the probe could not read everything: the profile reader's error, else
  // the process enumeration's.
  std::optional<std::string> probe_error;
  std::optional<bool> host_running;  // none when processes could not be enumerated
  std::vector<std::string> host_processes;
  AppInstallState app_installed = AppInstallState::Unknown;
  std::uint64_t probed_at_unix = 0;
  bool update_needs_approval = false;

  // Compiled once, in snapshot.cpp: the profile state is a variant, and the
  // snapshot is copied into every agent's inputs and rows.
  HostAppSnapshot();
  HostAppSnapshot(const HostAppSnapshot&);
  HostAppSnapshot(HostAppSnapshot&&) noexcept;
  HostAppSnapshot& operator=(const HostAppSnapshot&);
  HostAppSnapshot& operator=(HostAppSnapshot&&) noexcept;
  ~HostAppSnapshot();
};

// A rendered profile file; its JSON form carries the size, never the content.
struct GeneratedProfile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string payload_uuid;
  std::string profile_uuid;

  bool operator==(const GeneratedProfile&) const = default;
};
VQ_JSON_RECORD(GeneratedProfile, req("path", &GeneratedProfile::path), req("bytes", &GeneratedProfile::bytes),
               req("payload_uuid", &GeneratedProfile::payload_uuid),
               req("profile_uuid", &GeneratedProfile::profile_uuid))

}  // namespace veltranquist_bridge::integration::host_app

namespace veltranquist_bridge::integration {
using host_app::HostAppSnapshot;
}  // namespace veltranquist_bridge::integration
