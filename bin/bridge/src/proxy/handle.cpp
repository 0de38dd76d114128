// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/handle.hpp>

#include <algorithm>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/comms.hpp>
#include <veltranquist_bridge/proxy/heartbeat.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/refresh.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge::proxy {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy";

// Ports 48217 and 48218 come out as "[48217, 48218]", and an empty list as "[]".
std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// Stands in when the configuration cannot be read, so that runtime_config_ is set even then;
// reload_runtime_config dereferences it without a check.
config::runtime::SharedRuntime default_runtime() { return config::runtime::shared_from_config(config::Config{}); }

// A coroutine, so that the reset can be spawned on the server's task owner. The shared_ptr is
// taken by value and keeps the cache alive until the reset has run.
boost::asio::awaitable<void> reset_cache(std::shared_ptr<token_cache::TokenCache> cache) {
  cache->reset();
  co_return;
}

}  // namespace

namespace role {

// Text needs one overload for each alternative of the variant; a new kind of failure does not
// compile until it has its text here.
std::string ProxyFailure::message() const {
  struct Text {
    std::string operator()(const ConfigFailure& f) const {
      return "config unreadable; refusing to serve against defaults: " + f.error.message();
    }
    std::string operator()(const SecretFailure& f) const { return "loopback secret: " + f.error.message(); }
    std::string operator()(const BindFailure& f) const {
      return "no candidate port could be bound (tried " + port_list(f.tried) + "): " + f.last_error;
    }
    std::string operator()(const ServerFailure& f) const { return "proxy server start: " + f.error.message(); }
  };
  return std::visit(Text{}, v);
}

// The variant index picks the name, so the array must keep the order of the alternatives in
// ProxyRole. A role added or moved there needs the same change here.
std::string_view name(const ProxyRole& r) {
  static constexpr std::string_view names[] = {"Serving", "Attached", "AlreadyRunning", "Failed"};
  return names[r.index()];
}

}  // namespace role

// A recorded port inside the range is moved to the front, not repeated: 48220 gives 48220, 48217,
// 48218, 48219, 48221 and so on, ten entries. A recorded port outside the range makes eleven,
// which is what the reservation allows for.
std::vector<std::uint16_t> candidate_ports_from(std::optional<std::uint16_t> preferred) {
  std::vector<std::uint16_t> out;
  out.reserve(11);
  if (preferred) out.push_back(*preferred);
  for (std::uint16_t p = portfile::kFirstPort; p <= portfile::kLastPort; ++p)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

// A failed read goes back to the caller, which decides on the fallback; serve reports it and
// carries on with the plain range.
fsutil::IoResult<std::vector<std::uint16_t>> candidate_ports(const ProxyServices& services) {
  auto preferred = portfile::preferred_port(services.install_id);
  if (!preferred) return std::unexpected(preferred.error());
  return candidate_ports_from(*preferred);
}

ProxyHandle::~ProxyHandle() = default;

// Null for every role but Serving. The pointer owns nothing and is good only as long as role_
// keeps the proxy.
server::ServedProxy* ProxyHandle::served() const {
  const auto* s = std::get_if<role::Serving>(&role_);
  return s ? s->proxy.get() : nullptr;
}

std::shared_ptr<ProxyHandle> ProxyHandle::serve(const std::shared_ptr<runtime::Runtime>& rt, ProxyServices services,
                                                const config::ConfigLoad& config,
                                                std::vector<obs::StartupFault>& faults, const ServeOptions& options) {
  std::shared_ptr<ProxyHandle> h(new ProxyHandle());
  h->mode_ = ProxyMode::Serve;
  h->services_ = std::move(services);
  h->loopback_.port = portfile::kFirstPort;
  // Brings the handle to one failed state wherever the start stops: first port, no secret, no
  // token cache, no session id. A late failure thus leaves nothing of the earlier steps visible,
  // such as the session id set in step 5. The runtime configuration and the services stay.
  auto failed = [&](role::ProxyFailure f) {
    h->role_ = role::Failed{std::move(f)};
    h->loopback_ = LoopbackEndpoint{portfile::kFirstPort, std::nullopt};
    h->token_cache_.reset();
    h->session_id_.reset();
    return h;
  };

  // 1. Configuration: never serve against defaults.
  if (!config) {
    faults.emplace_back(kFaultConfig, config.error());
    h->runtime_config_ = default_runtime();
    return failed({role::ConfigFailure{config.error()}});
  }
  h->runtime_config_ = config::runtime::shared_from_config(*config);

  // 2. The loopback secret, as the file holds it.
  auto secret = secret::proxy_init();
  // This ends the start before any port is probed or bound.
  if (!secret) {
    faults.emplace_back(kFaultLoopbackSecret, secret.error());
    return failed({role::SecretFailure{std::move(secret.error())}});
  }

  // 3. Candidate ports.
  auto candidates = candidate_ports(h->services_);
  // An unreadable port file is not fatal: the fault is kept for the report, and the search goes on
  // over the plain range without a preferred port.
  if (!candidates) {
    faults.emplace_back(kFaultPortFile, candidates.error());
    candidates = candidate_ports_from(std::nullopt);
  }

  // 4. Probe, then bind, each candidate in turn.
  const auto& b = brand::get();
  std::vector<std::uint16_t> tried;
  // This text stands when every candidate was skipped after its probe, since no bind then supplied
  // an error of its own.
  std::string last_error = "no candidate port could be bound";
  std::optional<server::Listener> listener;
  for (std::uint16_t port : *candidates) {
    // The probe comes before the bind because a failed bind says only that the port is taken, not
    // by whom. The answer decides between stopping here, for our own proxy, and moving on to the
    // next port.
    auto who = peer::probe_identity(port, h->services_.install_id, options.probe);
    // A proxy of this install already answers, so a second one is not started and no fault is
    // added. The handle gets the port but no secret and no token cache.
    if (auto* ours = std::get_if<peer::OurInstall>(&who)) {
      h->role_ = role::AlreadyRunning{ours->who.port, ours->who.pid, ours->who.config_dir};
      h->loopback_ = LoopbackEndpoint{port, std::nullopt};
      return h;
    }
    // Another install on the port is recorded as a fault, because the user has to act on it. An
    // unidentified listener, handled below, gets only a diagnostic line. Both ports count as
    // tried.
    if (auto* other = std::get_if<peer::OtherInstall>(&who)) {
      const std::string message = "127.0.0.1:" + std::to_string(port) + " is served by another " +
                                  std::string(b.app_name) + " install (" + other->who.config_dir +
                                  "); another account on this computer is running the bridge, and every profile "
                                  "written for that port authenticates against it, not this one. Quit that bridge, "
                                  "then repair each agent";
      stdio::diag("proxy: " + message + "; trying the next port");
      faults.emplace_back(kFaultPort, message);
      tried.push_back(port);
      continue;
    }
    if (std::holds_alternative<peer::Unidentified>(who)) {
      stdio::diag("proxy: port " + std::to_string(port) + " is held by an unidentified listener; trying the next port");
      tried.push_back(port);
      continue;
    }
    // The bind can still fail after the probe found nobody, for instance when another process took
    // the port in between. The next candidate is then tried; only the last bind error is kept,
    // while tried collects every port passed over.
    auto bound = server::Listener::bind(*rt, port);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    last_error = bound.error().message();
    tried.push_back(port);
  }
  if (!listener) return failed({role::BindFailure{std::move(tried), std::move(last_error)}});

  // 5-6. Session context and token cache.
  auto session = std::make_shared<session::SessionContext>();
  h->session_id_ = session->session_id().as_str();
  // The managed MCP servers of the previous gateway are no upstreams of the next one.
  auto gateway_moved = [slot = h->services_.mcp_registry] {
    if (slot) mcp_registry::clear(slot);
  };
  auto cache = token_cache::TokenCache::default_for_runtime(rt, *h->session_id_, h->services_.gateway_http,
                                                            h->runtime_config_, std::move(gateway_moved));

  // 7. The server, with the client of the comms stream: one connection, no time limit.
  auto stream_client = gateway::http::Client::build(runtime::executor(*rt), comms::stream_client_options());
  // The client is built before the server starts, so a failure here has no running server to stop.
  if (!stream_client)
    return failed({role::ServerFailure{
        fsutil::IoError::other(server::ClientBuildError{"stream", stream_client.error().message()}.message())}});
  auto stream = std::make_shared<const gateway::http::Client>(std::move(*stream_client));
  // The secret is passed without a move, because the endpoint still takes it in step 10.
  server::ServeInputs inputs{*secret, h->services_,      h->runtime_config_,       cache,
                             session, options.forwarder, options.connection_grace, options.limits};
  auto served = server::start_with_listener(rt, std::move(*listener), std::move(inputs));
  if (!served) return failed({role::ServerFailure{std::move(served.error())}});
  std::shared_ptr<server::ServedProxy> proxy = std::move(*served);
  const std::uint16_t port = proxy->port();
  // A gate from the services and feedback from the options take precedence over this build's own.
  // The cache, session and runtime configuration are shared with the server, so the heartbeat
  // reports on the same session and sees a reloaded configuration.
  heartbeat::LoopInputs beat{
      rt,
      h->runtime_config_,
      cache,
      session,
      proxy->stats(),
      proxy->context().upstream,
      h->services_.update_gate ? h->services_.update_gate : update::automatic::gate_of_this_build(),
      options.feedback ? *options.feedback : heartbeat::installation_feedback(proxy->context().native_sessions),
      options.heartbeat_period};
  // Both loops go to the proxy's own task owner, like the refresh loop of step 9, rather than to
  // the handle.
  proxy->tasks().spawn(heartbeat::run_loop(std::move(beat)));
  proxy->tasks().spawn(comms::run_loop(comms::LoopInputs{h->runtime_config_, cache, std::move(stream),
                                                         h->services_.drive_signals, options.comms_sleep}));

  // 8. Publish the port.
  auto published =
      portfile::in_range(port)
          ? portfile::write(port, h->services_.install_id)
          : fsutil::IoResult<>(std::unexpected(fsutil::IoError::other("cannot publish an unstable proxy port")));
  // A port outside the stable range and a failed write end up here alike. The proxy goes on
  // serving, but attached_port in another process finds it through this record, so the problem is
  // both logged and kept as a fault.
  if (!published) {
    obs::error(kTarget, "proxy port could not be published",
               {obs::Field::number("port", port), {"error", published.error().message()}});
    faults.emplace_back(kFaultPortFile, published.error());
  } else if (port == portfile::kFirstPort) {
    stdio::diag("proxy: listening on localhost:" + std::to_string(port));
  } else {
    const std::string first = std::to_string(portfile::kFirstPort);
    stdio::diag("proxy: port " + first + " was taken by another listener; listening on " + std::to_string(port) +
                " instead.\n       Client configs written for port " + first + " will be rejected with 403 — run `" +
                std::string(b.slug) + " install --apply` to repoint them, then restart the client.");
  }

  // 9. The refresh loop, on the proxy's own task owner.
  proxy->tasks().spawn(refresh::refresh_loop(cache, options.refresh_period));

  // 10.
  h->token_cache_ = std::move(cache);
  // The cache, the endpoint with its secret and the Serving role are set last, when no step can
  // return a failure any more. The moves are allowed here because nothing below reads these
  // locals.
  h->loopback_ = LoopbackEndpoint{port, std::move(*secret)};
  h->role_ = role::Serving{std::move(proxy)};
  return h;
}

namespace {

// The port of this install's proxy as its record names it, or the first port
// when there is no record or the recorded port is no longer ours.
std::uint16_t attached_port(const identity::InstallId& install_id, std::vector<obs::StartupFault>& faults,
                            const peer::ProbeTimeouts& probe) {
  // The record alone is not enough: the port may have gone to another process since it was
  // written. It is used only when the probe finds this install there, and every other outcome
  // falls back to the first port.
  auto record = portfile::read(install_id);
  if (!record) {
    faults.emplace_back(kFaultPortFile, record.error());
    return portfile::kFirstPort;
  }
  // Having no record is an ordinary state and passes silently, unlike the read failure above,
  // which becomes a fault.
  if (!*record) return portfile::kFirstPort;
  const std::uint16_t recorded = (*record)->port;
  auto who = peer::probe_identity(recorded, install_id, probe);
  if (std::holds_alternative<peer::OurInstall>(who)) return recorded;
  // Another install or an unreachable port is only logged, while an unidentified listener is a
  // start-up fault. The port returned is the same in all three cases.
  if (auto* other = std::get_if<peer::OtherInstall>(&who)) {
    obs::warn(kTarget, "our recorded proxy port is now held by another install",
              {obs::Field::number("port", recorded), {"other", other->who.config_dir}});
  } else if (std::holds_alternative<peer::Unidentified>(who)) {
    faults.emplace_back(kFaultPortFile,
                        "recorded proxy port " + std::to_string(recorded) + " belongs to an unidentified listener");
  } else {
    obs::warn(kTarget, "our recorded proxy port is unreachable; abandoning the record",
              {obs::Field::number("port", recorded)});
  }
  return portfile::kFirstPort;
}

}  // namespace

// Binds nothing and creates no token cache, session or secret; it only finds the port and sets up
// the runtime configuration. Faults do not change the role, which is Attached on every path.
std::shared_ptr<ProxyHandle> ProxyHandle::attach(ProxyServices services, const config::ConfigLoad& config,
                                                 std::vector<obs::StartupFault>& faults,
                                                 const peer::ProbeTimeouts& probe) {
  std::shared_ptr<ProxyHandle> h(new ProxyHandle());
  h->mode_ = ProxyMode::Attach;
  h->services_ = std::move(services);
  // The install id is read from the handle, as the services parameter has already been moved from.
  const std::uint16_t port = attached_port(h->services_.install_id, faults, probe);
  if (config) {
    h->runtime_config_ = config::runtime::shared_from_config(*config);
  } else {
    faults.emplace_back(kFaultConfig, config.error());
    h->runtime_config_ = default_runtime();
  }
  h->role_ = role::Attached{};
  h->loopback_ = LoopbackEndpoint{port, std::nullopt};
  return h;
}

// Only the port changes; the configuration, services and role stay. The faults go into a local
// list and are logged, since a caller after start-up has no report to add them to.
void ProxyHandle::reattach(const peer::ProbeTimeouts& probe) {
  if (!std::holds_alternative<role::Attached>(role_)) return;
  std::vector<obs::StartupFault> faults;
  loopback_.port = attached_port(services_.install_id, faults, probe);
  for (const auto& f : faults)
    obs::warn(kTarget, "the proxy port record is not usable; the first port is used", {{"error", f.message()}});
}

std::optional<runtime::WatchReceiver<AuthState>> ProxyHandle::auth_state() const {
  if (!token_cache_) return std::nullopt;
  return token_cache_->latch().subscribe();
}

// False also without a token cache, so for an attached, failed or already running role it says
// nothing about the user's sign-in.
bool ProxyHandle::sign_in_required() const { return token_cache_ && token_cache_->latch().engaged(); }

void ProxyHandle::credential_proven() const {
  if (token_cache_) token_cache_->latch().release();
}

// The new configuration is loaded in full before it is stored, so a read error leaves the running
// one in place. Holders of the shared runtime configuration see the change at their next snapshot,
// without a restart.
std::expected<void, config::ConfigReadError> ProxyHandle::reload_runtime_config() {
  auto next = config::runtime::RuntimeConfig::from_loaded();
  if (!next) return std::unexpected(std::move(next.error()));
  runtime_config_->store(std::move(*next));
  // Spawned only after the store, so that the reset cannot run against the old configuration.
  if (auto* s = served(); s && token_cache_) s->tasks().spawn(reset_cache(token_cache_));
  obs::info("bridge::config", "runtime config swapped");
  return {};
}

// Probes afresh on each call, so the answer can differ from what role_ recorded at start-up.
peer::PeerIdentity ProxyHandle::peer() const { return peer::probe_identity(loopback_.port, services_.install_id); }

std::string ProxyHandle::debug() const {
  return "ProxyHandle { role: " + std::string(role::name(role_)) + ", loopback: " + loopback_.debug() + ", .. }";
}

}  // namespace veltranquist_bridge::proxy
