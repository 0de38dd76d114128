/*
 * Compares the port the local proxy really has with what answers there and with what the agents'
 * profiles were told. The first check asks the proxy handle who holds its loopback port and grades
 * the answer. The second probes each registered host app and classifies the base URL in its
 * profile against the port the caller passes in. They share no state and can run in either order.
 */
#include <veltranquist_bridge/cli/doctor/proxy.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>

namespace veltranquist_bridge::cli::doctor::proxy {

namespace peer = veltranquist_bridge::proxy::peer;
using veltranquist_bridge::proxy_probe::ConfiguredPort;

Check check_proxy_listening(const veltranquist_bridge::proxy::ProxyHandle& handle) {
  constexpr std::string_view kLabel = "inference proxy";
  const auto& endpoint = handle.loopback();
  const std::string origin = endpoint.origin();
  const auto& b = brand::get();
  const auto holder = handle.peer();
  // Only a port held by this install is probed for latency; the other cases are settled by the
  // holder alone.
  if (std::holds_alternative<peer::OurInstall>(holder)) {
    const auto health = proxy_probe::probe(origin);
    // A probe without a latency is shown as 0ms, so that figure can also mean that no time was
    // measured.
    const std::string ms = std::to_string(health.latency_ms.value_or(0));
    // The proxy answering is not enough for an ok: on 48217 the line is ok, on 48218 it is a
    // warning, since clients set up for the default port would miss it.
    if (endpoint.port == kDefaultPort) return Check::ok(kLabel, origin + " responding (" + ms + "ms)");
    return Check::warn(kLabel, origin + " responding (" + ms + "ms) — this is a fallback port; port " +
                                   std::to_string(kDefaultPort) +
                                   " was taken when the proxy started. Client config written for the default port "
                                   "will be rejected.");
  }
  // Something does answer here, yet this is a failure, because the other install refuses this
  // one's requests.
  if (const auto* other = std::get_if<peer::OtherInstall>(&holder)) {
    return Check::fail(kLabel, origin + " is answering, but it belongs to a different " + std::string(b.app_name) +
                                   " install (" + other->who.config_dir +
                                   "). Requests from this install are rejected with 403. Restart one of them so they "
                                   "take different ports, then run `" +
                                   std::string(b.slug) + " install --apply`.");
  }
  if (std::holds_alternative<peer::Unidentified>(holder)) {
    return Check::warn(kLabel, origin +
                                   " is responding but did not identify itself — an unrelated service, or a bridge "
                                   "older than the identity endpoint");
  }
  // Reached when the holder is none of the three cases above.
  return Check::warn(kLabel, "nothing listening on " + origin + " — start it with `" + std::string(b.slug) + " proxy`");
}

std::vector<Check> check_proxy_client_config(const integration::host_app::ProbeEnv& env, std::uint16_t proxy_port) {
  constexpr std::string_view kLabel = "client config port";
  std::vector<Check> out;
  const std::string slug(brand::get().slug);
  for (const auto* host : integration::registry::host_apps()) {
    const auto snapshot = host->probe(env);
    auto it = snapshot->profile_keys.find("inferenceGatewayBaseUrl");
    // A profile without a base URL, or with an empty one, has not been pointed at any gateway and
    // gets no line.
    if (it == snapshot->profile_keys.end() || it->second.empty()) continue;
    const std::string name(snapshot->display_name);
    // Only the two kinds handled below give a line; a URL of another kind is passed over in
    // silence. With the proxy on 48218, a profile classified as the other port 48217 gives a
    // failure that names both numbers.
    const auto port = proxy_probe::classify_configured_port(it->second, proxy_port);
    if (port.kind == ConfiguredPort::Kind::SamePort) {
      out.push_back(Check::ok(kLabel, name + " points at 127.0.0.1:" + std::to_string(proxy_port)));
    } else if (port.kind == ConfiguredPort::Kind::OtherPort) {
      out.push_back(Check::fail(kLabel, name + " is configured for 127.0.0.1:" + std::to_string(port.port) +
                                            " but the proxy is on " + std::to_string(proxy_port) +
                                            " — this produces 403 'bad loopback secret'. Fix with `" + slug +
                                            " install --apply`, then restart " + name + "."));
    }
  }
  return out;
}

}  // namespace veltranquist_bridge::cli::doctor::proxy
