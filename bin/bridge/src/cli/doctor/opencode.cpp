/*
 * Turns what the machine reports about OpenCode into doctor lines. The probes are plain functions
 * gathered in one struct, so the sequence that runs them works the same with the real ones or with
 * others put in their place. Each check function takes a finished probe result and returns a line,
 * or none when it has nothing to say. The sequence moves from the managed provider to name
 * clashes, the client version and the config round trip, and stops early once a later question
 * would have no meaning.
 */
#include <veltranquist_bridge/cli/doctor/opencode.hpp>

#include <algorithm>

#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/integration/opencode/resources.hpp>

namespace veltranquist_bridge::cli::doctor::opencode {

Probes Probes::for_bridge() {
  return Probes{
      .managed_provider_source = [] { return integration::opencode::managed_provider_source(); },
      .client_version = client::probe_client_version,
      .round_trip = round_trip::probe_round_trip,
      .skipped_files =
          [] {
            // A ledger that can't be read counts as one with no skipped files, so it yields no
            // name clash line rather than an error.
            auto ledger = integration::opencode::resources::read_ledger(integration::opencode::config_dir());
            return ledger ? ledger->skipped : std::vector<std::string>{};
          },
  };
}

bool opencode_enabled(std::span<const HostKind> hosts) {
  return std::any_of(hosts.begin(), hosts.end(),
                     [](HostKind k) { return k == HostKind::OpenCode || k == HostKind::OpenCodeCli; });
}

std::optional<Check> check_provider_tier(const std::optional<std::filesystem::path>& source) {
  if (!source) return std::nullopt;
  return Check::ok("opencode provider",
                   "managed by MDM (" + source->string() + "); the bridge writes only its token file and content");
}

// A failed probe is a warning, because the version stays unknown; only a version known to be below
// the minimum is a failure. The remaining case, neither error nor version, gives no line.
std::optional<Check> check_client_version(const client::VersionProbe& probe) {
  constexpr std::string_view kLabel = "opencode version";
  if (const auto* e = std::get_if<client::ClientProbeError>(&probe))
    return Check::warn(kLabel, "`opencode --version` could not be read: " + e->message());
  const auto* found = std::get_if<client::ClientVersion>(&probe);
  if (!found) return std::nullopt;
  const std::string shown = found->version.to_string(), minimum = client::ClientVersion::minimum().to_string();
  if (found->is_supported()) return Check::ok(kLabel, shown + " (V2 config, >= " + minimum + ")");
  return Check::fail(kLabel, shown + " is older than " + minimum + "; upgrade OpenCode to read the bridge's config");
}

std::optional<Check> check_round_trip(const round_trip::RoundTrip& result) {
  constexpr std::string_view kLabel = "opencode config round-trip";
  if (const auto* e = std::get_if<client::ClientProbeError>(&result))
    return Check::warn(kLabel, "`opencode debug config` could not be read: " + e->message());
  // Verified, a probe error and a list of losses each give a line of their own weight: ok, warning
  // and failure.
  if (std::holds_alternative<round_trip::Verified>(result))
    return Check::ok(kLabel, "the loaded config keeps the provider and every policy, in order");
  const auto* losses = std::get_if<round_trip::Losses>(&result);
  if (!losses) return std::nullopt;  // no OpenCode, or nothing the bridge wrote
  std::vector<std::string> texts;
  // Every loss is named in the one failure line, joined by "; ", so a single run shows all of
  // them.
  for (const auto& loss : *losses) texts.push_back(loss.text());
  return Check::fail(kLabel, join(texts, "; ") +
                                 "; OpenCode drops a malformed entry without a message. If an `opencode serve` "
                                 "service is running it may hold an older config: quit OpenCode and re-run doctor");
}

std::optional<Check> check_name_clashes(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return std::nullopt;
  return Check::warn("opencode name clashes",
                     "the user's own " + join(skipped, ", ") +
                         " kept; the organisation's files of those names are not installed — rename the user's and "
                         "re-run sync to receive them");
}

// The provider line comes before the test of the hosts, so it appears even when OpenCode is not
// enabled or no sync recorded any hosts.
std::vector<Check> checks_with(const std::optional<std::vector<HostKind>>& enabled, const Probes& probes) {
  std::vector<Check> out;
  if (auto provider = check_provider_tier(probes.managed_provider_source())) out.push_back(std::move(*provider));
  if (!enabled || !opencode_enabled(*enabled)) return out;
  // This probe may be left unset. The others are called without such a test, and calling an empty
  // std::function throws, so they must be filled in whenever their step is reached.
  if (probes.skipped_files) {
    if (auto line = check_name_clashes(probes.skipped_files())) out.push_back(std::move(*line));
  }
  // The result is kept because it is used twice: for the version line and to decide whether the
  // round trip runs.
  const auto version = probes.client_version();
  if (auto line = check_client_version(version)) out.push_back(std::move(*line));
  // An older client cannot read what the bridge wrote; comparing would only repeat that.
  const auto* found = std::get_if<client::ClientVersion>(&version);
  // A client that is absent or whose version could not be read also ends here, so the round-trip
  // probe runs only for a version known to be supported.
  if (!found || !found->is_supported()) return out;
  if (auto line = check_round_trip(probes.round_trip())) out.push_back(std::move(*line));
  return out;
}

std::vector<Check> checks(const std::optional<std::vector<HostKind>>& enabled) {
  return checks_with(enabled, Probes::for_bridge());
}

}  // namespace veltranquist_bridge::cli::doctor::opencode
