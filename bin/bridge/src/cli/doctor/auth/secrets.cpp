/*
 * Checks the loopback secret on both sides: the file the proxy keeps it in, and the profiles
 * installed in the host applications that must carry the same value. The profile check asks each
 * registered host for a snapshot, sorts the hosts by state and then reports one group only.
 * Messages name paths, hosts and reasons, not the secret's value.
 */
#include <veltranquist_bridge/cli/doctor/auth/secrets.hpp>

#include <veltranquist_bridge/fsutil.hpp>

#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

namespace veltranquist_bridge::cli::doctor::auth::secrets {

namespace vb = veltranquist_bridge;
using integration::ProfileState;
using integration::StaleReason;

Check check_loopback_secret() {
  constexpr std::string_view kLabel = "loopback secret";
  auto path = vb::proxy::secret::secret_path();
  if (!path) return Check::fail(kLabel, "no config dir resolvable (the configuration folder lookup returned nothing)");
  // The outer level is a load error, the inner one an absent file. Absence only warns, because the
  // proxy creates the secret on its first start.
  auto secret = vb::proxy::secret::load(*path);
  // Some load errors name the file already ("{path}: loopback secret is empty").
  if (!secret) return Check::fail(kLabel, fsutil::with_context(path->string(), secret.error()));
  if (!*secret) {
    return Check::warn(kLabel, path->string() + " not present — proxy will mint it on first start; " +
                                   vb::proxy::secret::reapply_hint());
  }
  return Check::ok(kLabel, path->string() + " present");
}

// Returns nothing when no host was found in one of the states handled below, so a machine without
// installed profiles gets no line.
std::optional<Check> check_host_profile_secrets(const integration::host_app::ProbeEnv& env, std::uint16_t proxy_port) {
  constexpr std::string_view kLabel = "host profile secret";
  bool matched = false;
  // Every host is sorted before anything is reported, so that one message can name all the hosts
  // of its group.
  std::vector<std::string> stale_secret, wrong_port, behind, unverifiable;
  for (const auto* host : integration::registry::host_apps()) {
    const auto snapshot = host->probe(env);
    const std::string name(snapshot->display_name);
    const auto& state = snapshot->profile_state;
    if (state.as<ProfileState::Installed>()) {
      matched = true;
    } else if (const auto* stale = state.as<ProfileState::Stale>()) {
      // The secret and the port have their own groups because those profiles cannot reach the
      // proxy properly; any other cause is listed with the keys that are behind.
      if (stale->cause == StaleReason::LoopbackSecret) {
        stale_secret.push_back(name);
      } else if (stale->cause == StaleReason::ProxyPort) {
        wrong_port.push_back(name);
      } else {
        behind.push_back(name + " (" + join(stale->keys, ", ") + ")");
      }
    } else if (const auto* u = state.as<ProfileState::Unverifiable>()) {
      unverifiable.push_back(name + ": " + u->detail);
    }
  }
  const std::string hint = vb::proxy::secret::reapply_hint();
  // The first group that is not empty decides the result: unverifiable, wrong port, stale secret,
  // then settings behind. With one host on a wrong port and another with a stale secret, only the
  // port is reported, and the secret appears once the port is put right.
  if (!unverifiable.empty())
    return Check::warn(kLabel, "could not verify the installed profile — " + join(unverifiable, "; "));
  if (!wrong_port.empty()) {
    return Check::fail(kLabel, join(wrong_port, ", ") +
                                   " points at a proxy port this install no longer holds (the proxy is on " +
                                   std::to_string(proxy_port) + "); " + hint);
  }
  if (!stale_secret.empty()) {
    return Check::fail(kLabel, join(stale_secret, ", ") +
                                   " carries an out-of-date loopback secret (installed fingerprint ≠ live secret); " +
                                   hint);
  }
  if (!behind.empty()) {
    return Check::warn(kLabel, "settings behind what this bridge writes: " + join(behind, ", ") +
                                   "; update the agent (Agents tab) so it takes the current settings");
  }
  // Reached only when all the groups above are empty, so at least one profile is installed and
  // none was found out of date.
  if (matched) return Check::ok(kLabel, "installed host profiles match the live loopback secret");
  return std::nullopt;
}

}  // namespace veltranquist_bridge::cli::doctor::auth::secrets
