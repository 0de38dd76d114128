// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/forward.hpp>

#include <veltranquist_bridge/auth/plugin_oauth/token.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/dispatch/forwarding.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/proxy/forward/body.hpp>
#include <veltranquist_bridge/proxy/forward/headers.hpp>
#include <veltranquist_bridge/proxy/forward/hook.hpp>
#include <veltranquist_bridge/proxy/forward/retry.hpp>
#include <veltranquist_bridge/proxy/forward/route.hpp>
#include <veltranquist_bridge/proxy/keepalive.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/proxy/usage.hpp>
#include <veltranquist_models/net.hpp>

namespace veltranquist_bridge::proxy::forward {

namespace {

namespace http = gateway::http;
namespace po = auth::plugin_oauth;
using veltranquist_identifiers::PluginId;
template <class T>
using Task = message::Task<T>;

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::forward";

std::optional<http::Method> parse_method(std::string_view m) {
  if (m == "GET") return http::Method::Get;
  if (m == "HEAD") return http::Method::Head;
  if (m == "POST") return http::Method::Post;
  if (m == "PUT") return http::Method::Put;
  if (m == "PATCH") return http::Method::Patch;
  if (m == "DELETE") return http::Method::Delete;
  if (m == "OPTIONS") return http::Method::Options;
  return std::nullopt;
}

// The upstream body as the request service relays it.
class UpstreamBody final : public message::BodySource {
 public:
  explicit UpstreamBody(http::BodyReader reader) : reader_(std::move(reader)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await reader_.next();
    if (!piece) co_return std::unexpected(piece.error().message());
    co_return std::move(*piece);
  }
  std::optional<Item> try_next() override {
    auto piece = reader_.try_next();
    if (!piece) return std::nullopt;
    if (!*piece) return std::unexpected(piece->error().message());
    return std::move(**piece);
  }

 private:
  http::BodyReader reader_;
};

// A fresh or cached hook token of the plugin, provisioning the bridge's
// OAuth client at the gateway when there is none (or the gateway refused it).
Task<std::expected<std::string, ForwardError>> obtain_hook_token(const ProxyContext& ctx, const std::string& base,
                                                                 const PluginId& plugin, const std::string& bearer) {
  auto fail = [&](std::string why) {
    return std::unexpected(ForwardError(error::HookTokenMint{plugin.as_str(), std::move(why)}));
  };
  auto* cache = ctx.services.plugin_tokens.get();
  if (!cache || !ctx.services.gateway_http) co_return fail("no hook-token service in this process");
  if (auto hit = cache->get(base, plugin.as_str(), hook::kTokenMarginSecs)) co_return hit->access_token;
  const gateway::GatewayClient gw(base, *ctx.services.gateway_http);
  auto loaded = po::load_creds_for(cache->store(), base);
  if (!loaded) co_return fail(loaded.error().message());
  po::OAuthClientCreds creds;
  if (*loaded) {
    creds = std::move(**loaded);
  } else {
    auto made = co_await po::provision_and_store(cache->store(), gw, bearer, base);
    if (!made) co_return fail(made.error().message());
    creds = std::move(*made);
  }
  auto minted = co_await po::token::mint_hook_token(gw, creds, base, plugin);
  if (!minted && minted.error().gateway_status() == 401) {
    obs::warn(kTarget, "hook token mint 401; rotating client secret and retrying", {{"plugin_id", plugin.as_str()}});
    auto made = co_await po::provision_and_store(cache->store(), gw, bearer, base);
    if (!made) co_return fail(made.error().message());
    minted = co_await po::token::mint_hook_token(gw, std::move(*made), base, plugin);
  }
  if (!minted) co_return fail(minted.error().message());
  auto token = po::CachedHookToken::from_response(*minted);
  std::string text = token.access_token;
  cache->put(base, plugin.as_str(), std::move(token));
  co_return text;
}

// Where the request goes and with which credential. The steps below that
// need no wait are plain functions: whatever the forwarding coroutine holds,
// even for a moment, takes room in the frame every request allocates.
struct Plan {
  // What only managed-server and hook routes carry.
  struct Rare {
    std::map<std::string, std::string> extra;
    std::optional<PluginId> hook_plugin;  // a hook route: its token is still to be obtained
    std::string hook_token;
  };
  std::string url;  // the slug on an unknown managed server
  std::optional<std::string_view> bearer_text;
  const PresentedCredential* attest = nullptr;
  std::unique_ptr<Rare> rare;
  bool is_gateway = false;
  bool unknown_server = false;

  const std::optional<PluginId>& hook_plugin() const {
    static const std::optional<PluginId> none;
    return rare ? rare->hook_plugin : none;
  }
};

using Forwarded = std::expected<message::Response, ForwardError>;
// A failure of a step, held on the heap as it seldom comes: the forwarding
// coroutine's frame then holds one pointer for all of them.
using Failure = std::unique_ptr<ForwardError>;

void fail(Failure& failure, ForwardError error) { failure = std::make_unique<ForwardError>(std::move(error)); }
Forwarded failed(Failure& failure) { return std::unexpected(std::move(*failure)); }

// Fills `plan`; false when the request goes no further: on a failure, put in
// `failure`, or to an unknown managed server.
bool plan_route(Plan& plan, const message::RequestHead& head, const PresentedCredential& credential,
                const ProxyContext& ctx, const std::string& base, const gateway::types::HelperOutput& bearer,
                Failure& failure) {
  auto resolved = route::resolve_route(head.target, base, ctx.services.mcp_registry);
  if (auto* u = std::get_if<route::Unavailable>(&resolved)) {
    fail(failure, error::RoutingUnavailable{u->message});
    return false;
  }
  if (auto* unknown = std::get_if<route::UnknownMcpServer>(&resolved)) {
    plan.url = std::move(unknown->slug);
    plan.unknown_server = true;
    return false;
  }
  if (auto* g = std::get_if<route::Gateway>(&resolved)) {
    plan.url = std::move(g->url);
    plan.is_gateway = g->same_origin;
    plan.bearer_text = bearer.token;
    plan.attest = &credential;
  } else if (auto* m = std::get_if<route::ManagedMcp>(&resolved)) {
    plan.url = std::move(m->url);
    // The gateway bearer goes only to the gateway's own origin.
    plan.is_gateway = route::same_origin_as(plan.url, base);
    if (plan.is_gateway) plan.bearer_text = bearer.token;
    plan.rare = std::make_unique<Plan::Rare>();
    plan.rare->extra = std::move(m->headers);
  } else if (auto* h = std::get_if<route::Hook>(&resolved)) {
    if (auto ok = hook::require_hook_credential(credential, h->plugin); !ok) {
      fail(failure, std::move(ok.error()));
      return false;
    }
    plan.url = std::move(h->url);
    plan.rare = std::make_unique<Plan::Rare>();
    plan.rare->hook_plugin = h->plugin;
  }
  return true;
}

Forwarded unknown_server_answer(const Plan& plan) {
  obs::warn(kTarget, "unknown managed MCP server requested", {{"server", plan.url}});
  return dispatch::forwarding::not_found_response("unknown managed MCP server: " + plan.url + "\n");
}

// Upstream field maps of finished requests, whose strings keep their room
// for the next ones on the thread (one per request in flight, up to a few).
thread_local std::vector<http::Headers> spare_upstream_headers;

http::Headers take_spare_headers() {
  if (spare_upstream_headers.empty()) return {};
  http::Headers h = std::move(spare_upstream_headers.back());
  spare_upstream_headers.pop_back();
  return h;
}

void keep_spare_headers(http::Headers&& h) {
  constexpr std::size_t kKept = 64;
  if (spare_upstream_headers.size() < kKept) spare_upstream_headers.push_back(std::move(h));
}

// Stamping, the conversation id, the agent's own session and the upstream
// headers: the request as it goes out.
std::optional<retry::UpstreamSend> prepare_send(const message::RequestHead& head, std::string body, http::Method method,
                                                const PresentedCredential& credential, const ProxyContext& ctx,
                                                const message::RequestInfo& info, Plan& plan, const std::string& base,
                                                Failure& failure) {
  body::stamp_opencode_session(body, head.headers, head.path);
  auto bytes = std::make_shared<const std::string>(std::move(body));
  // Parsed once for the conversation id and the agent's own session.
  const auto parsed = veltranquist_json::Document::parse(*bytes);
  const veltranquist_json::Document* doc = parsed ? &*parsed : nullptr;
  std::optional<std::string> conversation;
  if (ctx.session && doc)
    if (auto hash = session::derive_gateway_conversation_id(*doc))
      conversation = ctx.session->context_for_prefix(*hash);
  if (obs::enabled(obs::Level::Debug, kTarget))
    obs::debug(kTarget, "forward",
               {{"method", head.method},
                {"path", head.path},
                {"session_id", ctx.session ? std::string(ctx.session->session_id().as_str()) : std::string()},
                {"gateway_conversation_id", conversation.value_or("")},
                {"req_id", info.req_id}});

  // The agent's own session, for binding it to what is installed for it.
  if (ctx.native_sessions) {
    std::optional<veltranquist_models::HostKind> host;
    if (const auto* token = std::get_if<credential::HostToken>(&credential)) host = token->host;
    if (auto seen = ctx.native_sessions->observe(host, head.headers, *bytes, doc); !seen)
      obs::warn(kTarget, "Native session could not be recorded for binding", {{"error", seen.error().message()}});
  }

  auto fields = take_spare_headers();
  auto built = headers::build_upstream_headers(
      {head.headers, plan.bearer_text, plan.rare ? &plan.rare->extra : nullptr, std::move(conversation),
       plan.attest ? std::optional(*plan.attest) : std::nullopt},
      fields);
  if (!built) {
    fail(failure, std::move(built.error()));
    return std::nullopt;
  }
  if (auto ok = headers::ensure_ingestion_delivery_id(head.path, fields); !ok) {
    fail(failure, std::move(ok.error()));
    return std::nullopt;
  }

  // The hook tracking endpoint.
  if (plan.hook_plugin() && head.path == hook::kTrackPath) {
    if (auto ok = hook::authenticate_hook_track(base, head.headers, *bytes, fields, ctx.services.drive_signals.get());
        !ok) {
      fail(failure, std::move(ok.error()));
      return std::nullopt;
    }
  }
  // The URL is the send's from here on.
  return retry::UpstreamSend::request({ctx.upstream.get(), method, std::move(plan.url), head.path, std::move(bytes)},
                                      std::move(fields));
}

// The status to relay: logged, and a 401 noted against what was refused.
unsigned answered_status(unsigned upstream_status, const message::RequestHead& head, const ProxyContext& ctx,
                         const Plan& plan, std::string_view url, const std::string& base) {
  const unsigned status = upstream_status < 100 || upstream_status > 999 ? 502 : upstream_status;
  if (status < 200 || status > 299) {
    obs::warn(kTarget, "upstream non-2xx", {obs::Field::number("upstream_status", status), {"url", std::string(url)}});
    if (status == 401)
      note_unauthorized(ctx.services.plugin_tokens.get(), base, plan.hook_plugin(), plan.is_gateway, url);
  } else {
    if (usage::is_messages_path(head.path) && ctx.session) ctx.session->touch_activity();
    if (obs::enabled(obs::Level::Debug, kTarget))
      obs::debug(kTarget, "upstream forwarded", {obs::Field::number("upstream_status", status)});
  }
  return status;
}

// The answer's body relayed as it comes, through the usage tap and, for an
// event stream, the keep-alive.
void attach_stream(message::Response& out, http::Response& answer, const message::RequestHead& head,
                   const ProxyContext& ctx) {
  // The type the agent is told, which passed the value check on the way.
  const std::string_view content_type = out.headers.get("content-type").value_or(std::string_view{});
  const bool ok = out.status >= 200 && out.status <= 299;
  const bool tap = ok && usage::is_messages_path(head.path);
  out.stream = usage::wrap_response_stream(content_type, tap, {ctx.stats.get(), ctx.services.activity.get()},
                                           std::make_unique<UpstreamBody>(std::move(answer.body)));
  if (content_type.find("text/event-stream") != std::string_view::npos)
    out.stream = keepalive::sse_keepalive(std::move(out.stream));
}

// The steps that wait on their rarer paths, each a coroutine of its own.
Task<std::shared_ptr<const gateway::types::HelperOutput>> load_bearer(const ProxyContext& ctx, Failure& failure) {
  auto loaded = co_await ctx.token_cache->current(token_cache::kMinTtlSecs);
  if (!loaded) {
    fail(failure, std::move(loaded.error()));
    co_return nullptr;
  }
  co_return std::make_shared<const gateway::types::HelperOutput>(std::move(*loaded));
}

Task<void> obtain_plan_hook_token(const ProxyContext& ctx, const std::string& base, Plan& plan,
                                  const std::string& bearer, Failure& failure) {
  auto token = co_await obtain_hook_token(ctx, base, *plan.rare->hook_plugin, bearer);
  if (!token) co_return fail(failure, std::move(token.error()));
  plan.rare->hook_token = std::move(*token);
  plan.bearer_text = plan.rare->hook_token;
}

// The most of the next piece worth reading: one byte past the route's limit
// tells that the body passes it.
std::size_t piece_limit(const std::string& all, std::uint64_t limit) {
  const std::uint64_t left = limit - all.size();
  return left >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left + 1);
}

// Whether the body gathered so far keeps within the route's limit.
bool within(const std::string& all, std::uint64_t limit, Failure& failure) {
  if (all.size() <= limit) return true;
  fail(failure, error::BodyTooLarge{limit});
  return false;
}

// The rest of the request body, appended to `all`.
Task<void> read_rest(message::RequestBody& body, std::uint64_t limit, std::string& all, Failure& failure) {
  for (;;) {
    auto more = co_await body.append_next(all, piece_limit(all, limit));
    if (!more) co_return fail(failure, error::BodyRead{more.error()});
    if (!*more || !within(all, limit, failure)) co_return;
  }
}

// The send again with a fresh bearer in place of the one the gateway refused.
Task<void> resend_with_fresh_bearer(const ProxyContext& ctx, retry::UpstreamSend& send, std::string_view path,
                                    http::Response& answer, Failure& failure) {
  auto fresh = co_await ctx.token_cache->current(token_cache::kMinTtlSecs);
  if (!fresh) co_return fail(failure, std::move(fresh.error()));
  auto value = headers::bearer_value(fresh->token);
  if (!value) co_return fail(failure, std::move(value.error()));
  send.headers.set("authorization", std::move(*value));
  auto again = co_await retry::send_with_replay(send);
  if (!again) co_return fail(failure, error::Upstream{again.error()});
  answer = std::move(*again);
  if (answer.status == 401) ctx.token_cache->reject_upstream(path);
}

// The part of the request body at hand without waiting, appended to `all`:
// false when the rest must be awaited; true once the body has ended, or when
// it broke off or passed the limit (then in `failure`).
bool take_body_at_hand(message::RequestBody& body, std::uint64_t limit, std::string& all, Failure& failure) {
  for (;;) {
    auto more = body.try_append_next(all, piece_limit(all, limit));
    if (!more) return false;
    if (!*more) {
      fail(failure, error::BodyRead{more->error()});
      return true;
    }
    if (!**more || !within(all, limit, failure)) return true;
  }
}

// The answer as the agent gets it: status, fields, and the body streamed
// unless there is none to relay.
message::Response relayed(http::Response& answer, unsigned status, bool with_body, const message::RequestHead& head,
                          const ProxyContext& ctx) {
  message::Response out;
  out.status = status;
  headers::take_response_headers(std::move(answer.headers), out.headers);
  if (with_body && !answer.body.finished()) attach_stream(out, answer, head, ctx);
  return out;
}

class UpstreamForwarder final : public Forwarder {
 public:
  Task<Forwarded> forward(message::RequestHead& head, message::RequestBody& body, const PresentedCredential& credential,
                          const ProxyContext& ctx, message::RequestInfo& info) const override {
    Failure failure;
    // 1. The gateway bearer first: without one nothing is contacted.
    // Almost always cached: then no wait and no copy of it.
    std::shared_ptr<const gateway::types::HelperOutput> bearer = ctx.token_cache->cached_now(token_cache::kMinTtlSecs);
    if (!bearer) bearer = co_await load_bearer(ctx, failure);
    if (!bearer) co_return failed(failure);
    const auto config = ctx.snapshot();
    const std::string& base = config->gateway_url;

    // 2. Route.
    Plan plan;
    if (!plan_route(plan, head, credential, ctx, base, *bearer, failure))
      co_return failure ? failed(failure) : unknown_server_answer(plan);
    if (plan.hook_plugin()) {
      co_await obtain_plan_hook_token(ctx, base, plan, bearer->token, failure);
      if (failure) co_return failed(failure);
    }

    // 3. Method.
    const auto method = parse_method(head.method);
    if (!method) co_return std::unexpected(error::InvalidMethod{head.method, "invalid HTTP method"});

    // 4. Body, limited by the route (the query is no part of it).
    const auto limit = veltranquist_models::net::gateway_request_body_limit(head.path);
    // Room for the body as announced (within the limit), so that its pieces
    // are read into their place and the body is never copied whole.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.content_length, limit)));
    if (!take_body_at_hand(body, limit, bytes, failure)) co_await read_rest(body, limit, bytes, failure);
    if (failure) co_return failed(failure);

    // 5-9. Stamping, the conversation id, the agent's session, headers.
    auto send = prepare_send(head, std::move(bytes), *method, credential, ctx, info, plan, base, failure);
    if (!send) co_return failed(failure);

    // 10. Send, with the one guarded replay.
    auto answer = co_await retry::send_with_replay(*send);
    if (!answer) co_return std::unexpected(error::Upstream{answer.error()});

    // 11. The gateway refused the bearer: one re-send with a fresh one.
    if (plan.is_gateway && answer->status == 401 && ctx.token_cache->reject_upstream(head.path)) {
      co_await resend_with_fresh_bearer(ctx, *send, head.path, *answer, failure);
      if (failure) co_return failed(failure);
    }

    // 12, 13. Status, and the answer streamed.
    const unsigned status = answered_status(answer->status, head, ctx, plan, send->parts.url, base);
    const bool no_body = method == http::Method::Head || status == 204 || status == 304;
    // Nothing to relay; an empty reader hands its connection back.
    if (no_body && !answer->body.finished()) (void)co_await answer->body.read_all();
    auto out = relayed(*answer, status, !no_body, head, ctx);
    keep_spare_headers(std::move(send->headers));
    co_return out;
  }
};

}  // namespace

std::shared_ptr<const Forwarder> upstream_forwarder() {
  static const auto forwarder = std::make_shared<const UpstreamForwarder>();
  return forwarder;
}

void note_unauthorized(auth::plugin_oauth::PluginTokenCache* hook_tokens, std::string_view gateway_base,
                       const std::optional<PluginId>& hook_plugin, bool is_gateway, std::string_view upstream_url) {
  if (hook_plugin) {
    if (hook_tokens) hook_tokens->invalidate(gateway_base, hook_plugin->as_str());
    return;
  }
  if (is_gateway) return;
  obs::warn(kTarget, "401 from a non-gateway upstream; the gateway token is kept",
            {{"upstream", std::string(upstream_url)}, {"gateway", std::string(gateway_base)}});
}

}  // namespace veltranquist_bridge::proxy::forward
