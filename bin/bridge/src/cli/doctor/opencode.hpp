#pragma once
// The doctor's OpenCode checks: who supplies the managed provider, and, when
// the last sync enabled OpenCode, whether the installed client is new enough
// and keeps the configuration the bridge writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/integration/opencode/client.hpp>
#include <veltranquist_bridge/integration/opencode/round_trip.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::cli::doctor::opencode {

namespace client = integration::opencode::client;
namespace round_trip = integration::opencode::round_trip;
using veltranquist_models::HostKind;

// What the checks ask of the machine; each runs only when its check applies.
struct Probes {
  std::function<std::optional<std::filesystem::path>()> managed_provider_source;
  std::function<client::VersionProbe()> client_version;  // `opencode --version`
  std::function<round_trip::RoundTrip()> round_trip;     // `opencode debug config`
  // Managed files left out because the user has files of those names.
  std::function<std::vector<std::string>()> skipped_files;

  static Probes for_bridge();
};

// "opencode" or "opencode-cli" among the hosts.
bool opencode_enabled(std::span<const HostKind> hosts);

std::optional<Check> check_provider_tier(const std::optional<std::filesystem::path>& source);
std::optional<Check> check_client_version(const client::VersionProbe& probe);
std::optional<Check> check_round_trip(const round_trip::RoundTrip& result);
std::optional<Check> check_name_clashes(const std::vector<std::string>& skipped);

// `enabled`: the enabled hosts of the last sync, none when no sync recorded them.
std::vector<Check> checks(const std::optional<std::vector<HostKind>>& enabled);
std::vector<Check> checks_with(const std::optional<std::vector<HostKind>>& enabled, const Probes& probes);

}  // namespace veltranquist_bridge::cli::doctor::opencode
