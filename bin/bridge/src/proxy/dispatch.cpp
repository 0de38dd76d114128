#include <veltranquist_bridge/proxy/dispatch.hpp>

#include <charconv>
#include <chrono>

#include <openssl/rand.h>
#include <unistd.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/dispatch/forwarding.hpp>
#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/request_path.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>

namespace veltranquist_bridge::proxy::dispatch {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy";
constexpr std::string_view kDispatchTarget = "veltranquist_bridge::proxy::dispatch";

std::uint64_t parse_length(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string secret_path_display() {
  auto p = secret::secret_path();
  return p ? p->string() : "<no config dir>";
}

std::string accepts_text(const RouteClass& route) {
  if (route.kind == RouteClass::Kind::Hook) {
    if (!route.plugin) return "the hook token of the plugin named by plugin_id, and this request names none";
    return "only the hook token issued for plugin " + route.plugin->as_str() +
           "; the loopback secret, another plugin's hook token and a host token are refused here";
  }
  return "the loopback secret";
}

message::Response refusal(unsigned status, std::string body, credential::Refusal kind) {
  auto r = message::owned_response(status, std::move(body));
  r.headers.set("x-veltranquist-bridge-reason", std::string(credential::reason(kind)));
  return r;
}

}  // namespace

std::string mint_req_id() {
  // A generator per thread, seeded once from the system's random source: the
  // serving threads share no lock or counter for their ids (splitmix64).
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (int i = 7; i >= 0; --i, z >>= 4) id[static_cast<std::size_t>(i)] = kHex[z & 0xf];
  return id;
}

std::string_view header_view(const gateway::http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !gateway::types::visible_ascii_header_value(*v)) return {};
  return *v;
}

std::string header_str(const gateway::http::Headers& headers, std::string_view name) {
  return std::string(header_view(headers, name));
}

bool is_unauthenticated_path(std::string_view method, std::string_view path) {
  if (path == "/healthz") return method == "GET" || method == "HEAD";
  if (path == "/__bridge/whoami") return method == "GET";
  return false;
}

message::Response health_response(std::string_view method) {
  auto r = message::owned_response(200, method == "HEAD" ? "" : "ok\n");
  return r;
}

message::Response whoami_response(const ProxyContext& ctx) {
  std::string body;
  body.reserve(128);
  body =
      veltranquist_json::to_string(identity::WhoAmI::current(ctx.port, ctx.started_at_unix, ctx.services.install_id));
  auto r = message::owned_response(200, std::move(body));
  r.headers.set("content-type", "application/json");
  return r;
}

message::Response reject_non_loopback(const ProxyContext& ctx, const message::RequestInfo& info,
                                      std::string_view host) {
  obs::warn(kTarget, "reject: non-loopback host",
            {{"req_id", info.req_id}, {"host", std::string(host)}, {"peer", info.peer}});
  ctx.services.activity->append_warn("proxy: " + info.method + " " + info.path +
                                     " → 403 (non-loopback host: " + std::string(host) + ") [" + info.req_id + "]");
  return message::owned_response(403, "forbidden: non-loopback host\n");
}

std::variant<PresentedCredential, message::Response> verify_loopback_credential(const gateway::http::Headers& headers,
                                                                                const ProxyContext& ctx,
                                                                                const message::RequestInfo& info) {
  // Present but not visible text counts as presented and empty.
  std::optional<std::string_view> authorization = headers.get("authorization");
  if (authorization && !gateway::types::visible_ascii_header_value(*authorization)) authorization = std::string_view();
  const std::string_view token = credential::presented_token(authorization);
  const RouteClass route = credential::classify_route(info.path, info.query);
  auto outcome = credential::authenticate(token, ctx.secret.expose(), route);
  if (auto* accepted = std::get_if<PresentedCredential>(&outcome)) return *accepted;

  const auto kind = std::get<credential::Refusal>(outcome);
  const std::string remediation = secret::reapply_hint();
  const std::string config_dir = identity::config_dir_display();
  const std::string port = std::to_string(ctx.port);
  const std::string app(brand::get().app_name);
  switch (kind) {
    case credential::Refusal::NoCredential:
      obs::debug(kTarget, "reject: missing loopback bearer (unauthenticated caller)",
                 {{"req_id", info.req_id},
                  {"peer", info.peer},
                  {"method", info.method},
                  {"path", info.path},
                  {"ua", info.ua}});
      return refusal(403,
                     "forbidden: no loopback credential presented\n\nThis is the " + app +
                         " loopback proxy. It requires an\nAuthorization: Bearer <loopback credential> header on every "
                         "request.\n\nthis install: " +
                         config_dir + " (port " + port +
                         ")\n\nMost often the client was never enrolled: `sync` writes its MCP connectors\nwithout "
                         "writing the provider block or the API key, so it reaches this port\nwith no credential at "
                         "all.\n\nremediation: " +
                         remediation +
                         "\n\nIf your client was configured by a different bridge install, it is talking to\nthe "
                         "wrong proxy.\n",
                     kind);
    case credential::Refusal::SecretMismatch: {
      const std::string presented_fp = secret::fingerprint(token);
      const std::string expected_fp = secret::fingerprint(ctx.secret.expose());
      const std::string secret_path = secret_path_display();
      obs::warn(kTarget, "reject: stale loopback secret",
                {{"req_id", info.req_id},
                 {"peer", info.peer},
                 {"method", info.method},
                 {"path", info.path},
                 {"ua", info.ua},
                 obs::Field::number("presented_len", token.size()),
                 {"presented_fp", presented_fp},
                 {"expected_fp", expected_fp},
                 {"secret_path", secret_path},
                 {"remediation", remediation}});
      ctx.services.activity->append_warn("proxy: " + info.method + " " + info.path +
                                         " → 403 (stale secret; presented_fp=" + presented_fp +
                                         " expected_fp=" + expected_fp + "; secret_path=" + secret_path + "; " +
                                         remediation + ") [" + info.req_id + "]");
      return refusal(403,
                     "forbidden: bad loopback secret\n\nThe credential presented does not match the loopback secret "
                     "of the bridge\ninstall answering on this port. This is a LOCAL bridge/port mismatch, not an\n"
                     "expired or wrong gateway API key, and not a region problem. Nothing in your\ngateway "
                     "credentials needs to change.\n\nthis install: " +
                         config_dir + " (port " + port + ", pid " + std::to_string(::getpid()) +
                         ")\n\nYour client was configured by a different bridge install. If you are running\ntwo "
                         "bridges on one machine (for example Windows alongside WSL2), they are\nsharing this loopback "
                         "port.\n\nremediation: " +
                         remediation + "\n",
                     kind);
    }
    case credential::Refusal::ScopeMismatch: {
      const std::string presented_fp = secret::fingerprint(token);
      obs::warn(kTarget, "reject: credential does not fit the route",
                {{"req_id", info.req_id},
                 {"peer", info.peer},
                 {"method", info.method},
                 {"path", info.path},
                 {"ua", info.ua},
                 {"route", std::string(route.text())},
                 {"presented_fp", presented_fp}});
      ctx.services.activity->append_warn(
          "proxy: " + info.method + " " + info.path +
          " → 401 (credential out of scope for this route; presented_fp=" + presented_fp + ") [" + info.req_id + "]");
      return refusal(401,
                     "unauthorized: credential out of scope\n\nThis route accepts " + accepts_text(route) +
                         ".\n\nthis install: " + config_dir + " (port " + port + ")\n\nremediation: " + remediation +
                         "\n",
                     kind);
    }
  }
  return message::owned_response(403, "forbidden\n");
}

// Every serving thread writes these: a value that did not change is not
// written again, so the line stays shared among them.
void store_if_changed(std::atomic<std::uint64_t>& field, std::uint64_t value) {
  if (field.load(std::memory_order_relaxed) != value) field.store(value);
}

void record_stats(ProxyStats& stats, unsigned status, std::uint64_t latency_ms) {
  stats.forwarded_total.add(1);
  store_if_changed(stats.last_forwarded_at_unix, now_unix());
  store_if_changed(stats.last_status, status);
  store_if_changed(stats.last_latency_ms, latency_ms);
}

namespace {

// Logging and the rare answers stay out of the coroutine below: whatever a
// coroutine's body holds, even for a moment, takes room in the frame that
// every request allocates.
void log_request_in(const message::RequestInfo& info) {
  if (!obs::enabled(obs::Level::Info, kTarget)) return;
  obs::info(kTarget, "req in",
            {{"req_id", info.req_id},
             {"method", info.method},
             {"path", info.path},
             {"query", info.query},
             {"peer", info.peer},
             {"host", info.host},
             {"ua", info.ua},
             obs::Field::number("content_length", info.content_length)});
}

message::Response unauthenticated_response(const ProxyContext& ctx, const message::RequestInfo& info) {
  obs::debug(kDispatchTarget, "unauthenticated path",
             {{"req_id", info.req_id}, {"method", info.method}, {"path", info.path}});
  return info.path == "/healthz" ? health_response(info.method) : whoami_response(ctx);
}

// Two Host fields, whatever their order, name no one host.
bool host_repeated(const gateway::http::Headers& headers) {
  int seen = 0;
  for (const auto& [name, value] : headers)
    if (gateway::http::iequals(name, "host") && ++seen > 1) return true;
  return false;
}

message::Response bad_request(const message::RequestInfo& info, std::string_view why) {
  obs::warn(kTarget, "reject: malformed request",
            {{"req_id", info.req_id},
             {"peer", info.peer},
             {"method", info.method},
             {"path", info.path},
             {"reason", std::string(why)}});
  return message::owned_response(400, "bad request: " + std::string(why) + "\n");
}

message::Response failed_forward(const ProxyContext& ctx, const message::RequestInfo& info,
                                 const forward::ForwardError& error, std::uint64_t latency, bool client_left) {
  record_stats(*ctx.stats, 502, latency);
  forwarding::log_forward_failure(*ctx.services.activity, info, error, latency, client_left);
  if (auto challenge = forwarding::mcp_auth_challenge(error, info.path, ctx.snapshot()->gateway_url))
    return std::move(*challenge);
  return message::owned_response(error.http_status(), error.client_detail());
}

}  // namespace

void AfterAnswer::run(const ProxyContext& ctx) {
  if (!pending) return;
  pending = false;
  record_stats(*ctx.stats, status, latency_ms);
  forwarding::log_forwarded(*ctx.services.activity, info, status, latency_ms);
}

message::Task<message::Response> serve(message::RequestHead& head, message::RequestBody& body, const ProxyContext& ctx,
                                       const std::string& peer, AfterAnswer& after) {
  // Routes are decided on the normal form, and that form is what goes on:
  // the upstream never reads the path differently from the check here.
  auto normal = request_path::normalise(head.path);
  if (normal && *normal) {
    const bool has_query = head.target.size() > head.path.size();
    head.path = std::move(**normal);
    if (has_query) {
      head.target = head.path + "?" + head.query;
    } else {
      head.target = head.path;
    }
  }
  // The connection's, so its strings keep their room from one request to the next.
  message::RequestInfo& info = after.info;
  after.pending = false;
  info.req_id = mint_req_id();
  info.method = head.method;
  info.path = head.path;
  info.query = head.query;
  info.peer = peer;
  info.host = header_view(head.headers, "host");
  info.ua = header_view(head.headers, "user-agent");
  info.content_length = parse_length(header_view(head.headers, "content-length"));
  log_request_in(info);

  if (host_repeated(head.headers)) co_return bad_request(info, "more than one Host header");
  if (!info.host.empty() && !proxy_probe::host_is_loopback(info.host))
    co_return reject_non_loopback(ctx, info, info.host);
  if (!normal) co_return bad_request(info, request_path::describe(normal.error()));
  if (is_unauthenticated_path(info.method, info.path)) {
    co_return unauthenticated_response(ctx, info);
  }
  auto checked = verify_loopback_credential(head.headers, ctx, info);
  if (auto* refused = std::get_if<message::Response>(&checked)) co_return std::move(*refused);
  const auto credential = std::get<PresentedCredential>(checked);

  const auto start = std::chrono::steady_clock::now();
  auto forwarded = co_await ctx.forwarder->forward(head, body, credential, ctx, info);
  const std::uint64_t latency = millis_since(start);
  if (forwarded) {
    after.status = forwarded->status;
    after.latency_ms = latency;
    after.pending = true;
    co_return std::move(*forwarded);
  }
  co_return failed_forward(ctx, info, forwarded.error(), latency, after.client_left && *after.client_left);
}

}  // namespace veltranquist_bridge::proxy::dispatch
