// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/mcp_probe.hpp>

#include <algorithm>
#include <limits>

#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/rpc.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/bridge.hpp>

namespace veltranquist_bridge::proxy::mcp_probe {

namespace http = gateway::http;
using Clock = std::chrono::steady_clock;

namespace {

// A negative count would turn into a huge number in the unsigned cast, so it becomes 0.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The part of a failed probe that varies; Target::fail adds the server's id, URL and start time to
// make the full result.
struct Outcome {
  McpAuthState state = McpAuthState::Unknown;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> latency;
  std::optional<std::string> error;
};

// The fixed inputs of one server's probe.
struct Target {
  std::string id;
  std::string url;
  std::string authorization;
  std::uint64_t started_unix = 0;
  // Held by reference, so the client must outlive every coroutine that works with this target.
  const http::Client& client;
  Clock::time_point start = Clock::now();

  http::Request post(std::string body) const {
    auto r = rpc::post(url, authorization);
    r.body = std::move(body);
    return r;
  }
  // A failed probe carries no tools and no session id. The initialiser is positional and has to
  // follow the field order of McpServerAuth.
  McpServerAuth fail(Outcome o) const {
    return McpServerAuth{id, url, o.state, {}, o.status, o.latency, std::move(o.error), std::nullopt, started_unix};
  }
};

// For failures on the bridge's own side, where no answer was received: status and latency stay
// empty.
McpServerAuth local_error(std::string id, std::string url, std::string error, std::uint64_t at) {
  return McpServerAuth{std::move(id),
                       std::move(url),
                       McpAuthState::LocalError,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::move(error),
                       std::nullopt,
                       at};
}

// The timeout test comes first, so an error that counts as both a timeout and a connect failure is
// reported as ProbeTimeout. There is no status, but the time until the failure is kept as latency.
Outcome transport_failure(const http::HttpError& e, Clock::time_point start) {
  const auto state = e.is_timeout()   ? McpAuthState::ProbeTimeout
                     : e.is_connect() ? McpAuthState::ProxyUnreachable
                                      : McpAuthState::ProtocolError;
  return {state, std::nullopt, elapsed_ms(start), e.message()};
}

runtime::Task<Outcome> status_failure(http::Response& response, Clock::time_point start) {
  // Taken before the body is read, so a slow error body does not count towards the latency.
  const auto latency = elapsed_ms(start);
  const unsigned s = response.status;
  const auto state = s == 401   ? McpAuthState::GatewayUnauthorized
                     : s == 403 ? McpAuthState::LoopbackMismatch
                     : s == 404 ? McpAuthState::NotRegistered
                                : McpAuthState::UpstreamError;
  // The body only supplies the error text; when it cannot be read, the state chosen from the
  // status still stands.
  auto body = co_await response.body.read_all();
  co_return Outcome{state, static_cast<std::uint16_t>(s), latency,
                    body ? snippet(*body) : "response body unreadable: " + body.error().message()};
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// Gives an unwanted status the same error type as a failed send, so list_tools can return both as
// rpc::Transport.
http::HttpError status_error(unsigned status) {
  return http::HttpError(http::HttpError::Kind::Request, "unexpected status " + gateway::errors::status_text(status));
}

// The tool listing after a successful first exchange.
runtime::Task<std::expected<std::vector<McpTool>, rpc::RpcError>> list_tools(
    const Target& t, bool stateless_mode, const std::optional<std::string>& session) {
  // In session mode the server must be told that initialisation is complete before it is asked for
  // its tools. A failed send or a status outside 200 to 299 ends the listing here. Stateless mode
  // has no handshake to complete and skips this.
  if (!stateless_mode) {
    auto note = t.post(rpc::initialized_notification());
    rpc::with_session(note, session);
    auto sent = co_await t.client.send(std::move(note));
    if (!sent) co_return std::unexpected(rpc::RpcError{rpc::Transport{std::move(sent.error())}});
    if (!success(sent->status)) co_return std::unexpected(rpc::RpcError{rpc::Transport{status_error(sent->status)}});
  }
  auto list = t.post(stateless_mode ? rpc::tools_list_stateless_body() : rpc::tools_list_session_body());
  if (stateless_mode)
    rpc::stateless(list, "tools/list");
  else
    rpc::with_session(list, session);
  auto sent = co_await t.client.send(std::move(list));
  if (!sent) co_return std::unexpected(rpc::RpcError{rpc::Transport{std::move(sent.error())}});
  if (!success(sent->status)) co_return std::unexpected(rpc::RpcError{rpc::Transport{status_error(sent->status)}});
  // The content type is handed to the parser together with the body, which needs it to tell how
  // the answer is framed.
  const std::string type = rpc::content_type(sent->headers);
  auto body = co_await sent->body.read_all();
  if (!body) co_return std::unexpected(rpc::RpcError{rpc::Transport{std::move(body.error())}});
  co_return rpc::parse_tools(type, *body);
}

// Status and latency belong to the first successful exchange, not to the listing. If initialize
// answers 200 and tools/list then answers 500, the result is ProtocolError with status 200, and
// the listing's failure is in the error text.
runtime::Task<McpServerAuth> finish(const Target& t, bool stateless_mode, std::uint16_t status, std::uint64_t latency,
                                    std::optional<std::string> session) {
  auto tools = co_await list_tools(t, stateless_mode, session);
  if (!tools) co_return t.fail({McpAuthState::ProtocolError, status, latency, tools.error().message()});
  co_return McpServerAuth{t.id,
                          t.url,
                          McpAuthState::Authenticated,
                          std::move(*tools),
                          status,
                          latency,
                          std::nullopt,
                          stateless_mode ? std::nullopt : std::move(session),
                          t.started_unix};
}

// The session handshake, used when server/discover did not lead to stateless mode. The values
// needed later are declared outside the inner scope because the response is gone by the time
// finish runs.
runtime::Task<McpServerAuth> initialise(const Target& t) {
  std::uint16_t status = 0;
  std::uint64_t latency = 0;
  std::optional<std::string> session;
  {
    // The body of this answer is not read: the response goes with this scope.
    auto sent = co_await t.client.send(t.post(rpc::initialize_body()));
    if (!sent) co_return t.fail(transport_failure(sent.error(), t.start));
    if (!success(sent->status)) co_return t.fail(co_await status_failure(*sent, t.start));
    // Counted from the start of the whole probe, so after a fallback it includes the
    // server/discover attempt.
    latency = elapsed_ms(t.start);
    status = static_cast<std::uint16_t>(sent->status);
    // The session id is optional. One with a byte outside 0x20 to 0x7e, or one McpSessionId
    // refuses, is ignored and the probe goes on without a session instead of failing.
    if (auto header = sent->headers.get("mcp-session-id")) {
      const std::string text(*header);
      const bool visible =
          std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
      if (visible && veltranquist_identifiers::McpSessionId::try_new(text)) session = text;
    }
  }
  co_return co_await finish(t, false, status, latency, std::move(session));
}

}  // namespace

std::expected<http::Client, http::HttpError> build_client(http::Executor executor) {
  http::ClientOptions o;
  o.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  return http::Client::build(std::move(executor), o);
}

std::string snippet(std::string_view text) {
  text = veltranquist_identifiers::ascii::trim(text);
  if (text.size() <= kSnippetBytes) return std::string(text);
  // Text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx),
  // the cut would split a character, so it moves back to that character's lead byte. If the limit
  // falls on the third byte of a three-byte character, cut moves back by two and the whole
  // character goes. The ellipsis is added on top of the limit.
  std::size_t cut = kSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Tries the stateless server/discover first and falls back to the initialize handshake, reporting
// each failure as a state in the result. Both routes end in finish, which lists the tools; only a
// completed listing gives Authenticated.
runtime::Task<McpServerAuth> probe_one(const LoopbackEndpoint& endpoint, const http::Client& client, std::string id) {
  std::string url = endpoint.mcp_url(id);
  const std::uint64_t started = now_unix();
  auto bearer = endpoint.bearer();
  // Without a secret no request can be authorised, so the probe ends before anything is sent. The
  // call to bearer mints a secret when none is stored.
  if (!bearer) co_return local_error(id, url, "loopback secret unavailable: " + bearer.error().message(), started);
  const Target t{id, url, *bearer, started, client, Clock::now()};

  auto discover = t.post(rpc::discover_body());
  rpc::stateless(discover, "server/discover");
  auto sent = co_await client.send(std::move(discover));
  if (!sent) co_return t.fail(transport_failure(sent.error(), t.start));
  const unsigned status = sent->status;
  if (success(status)) {
    const std::string type = rpc::content_type(sent->headers);
    auto body = co_await sent->body.read_all();
    if (!body)
      co_return t.fail({McpAuthState::ProtocolError, static_cast<std::uint16_t>(status), elapsed_ms(t.start),
                        "server/discover body unreadable: " + body.error().message()});
    // A 2xx answer alone is not enough: if the body does not show support for the current
    // protocol, the server is probed through initialize.
    if (rpc::discover_supports_current(type, *body))
      co_return co_await finish(t, true, static_cast<std::uint16_t>(status), elapsed_ms(t.start), std::nullopt);
    co_return co_await initialise(t);
  }
  // These statuses are final. The rest, 3xx and the other 4xx, may only mean that the server does
  // not know server/discover: a 400 leads to initialize, while a 401 or a 500 is reported at once.
  if (status == 401 || status == 403 || status == 404 || status < 200 || status > 499)
    co_return t.fail(co_await status_failure(*sent, t.start));
  co_return co_await initialise(t);
}

runtime::Task<std::vector<McpServerAuth>> probe_all(const LoopbackEndpoint& endpoint,
                                                    const mcp_registry::McpRegistry& registry) {
  // Stamps the entries made here without a probe; probe_one takes its own start time.
  const std::uint64_t started = now_unix();
  // An empty registry gives one entry with state NoServers and blank id and URL, not an empty
  // list.
  if (registry.empty())
    co_return std::vector<McpServerAuth>{McpServerAuth{
        "", "", McpAuthState::NoServers, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, started}};
  std::vector<std::string> keys;
  for (const auto& [key, upstream] : registry) keys.push_back(key);
  // The results come out in id order, whatever order the registry iterates in or the probes finish
  // in.
  std::stable_sort(keys.begin(), keys.end());

  auto ex = co_await boost::asio::this_coro::executor;
  auto client = build_client(ex);
  std::vector<McpServerAuth> out;
  // One client serves all probes, so a failed build is reported once for each server and the list
  // still has an entry per key.
  if (!client) {
    for (const auto& k : keys)
      out.push_back(
          local_error(k, endpoint.mcp_url(k), "probe client build failed: " + client.error().message(), started));
    co_return out;
  }
  // Every server at once; each result lands in its key's slot.
  auto shared_client = std::make_shared<const http::Client>(std::move(*client));
  // Sized in full before any task starts: each task writes only its own element, and the vector
  // never reallocates under them.
  auto slots = std::make_shared<std::vector<std::optional<McpServerAuth>>>(keys.size());
  {
    runtime::JoinSet<void> probes(ex);
    // The lambda captures nothing and takes its inputs by value. Parameters are kept in the
    // coroutine frame, whereas captures would be destroyed with the temporary lambda at the end of
    // this statement, while the probe is still running.
    for (std::size_t i = 0; i < keys.size(); ++i)
      probes.spawn([](LoopbackEndpoint ep, std::shared_ptr<const http::Client> c, std::string id,
                      std::shared_ptr<std::vector<std::optional<McpServerAuth>>> slots,
                      std::size_t i) -> runtime::Task<void> {
        (*slots)[i] = co_await probe_one(ep, *c, std::move(id));
      }(endpoint, shared_client, keys[i], slots, i));
    // Waits for every probe to end before the slots are read.
    while (co_await probes.join_next()) {
    }
  }
  // A slot is still empty when its task ended without storing a result; that server gets a
  // LocalError entry, so none is missing from the list.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((*slots)[i])
      out.push_back(std::move(*(*slots)[i]));
    else
      out.push_back(local_error(keys[i], endpoint.mcp_url(keys[i]), "probe task did not complete", started));
  }
  co_return out;
}

// Returns nullopt only for an id that is not registered; a failed probe or client build still
// comes back as an entry with its state.
runtime::Task<std::optional<McpServerAuth>> probe_server(const LoopbackEndpoint& endpoint,
                                                         const mcp_registry::McpRegistry& registry, std::string id) {
  if (!registry.contains(id)) co_return std::nullopt;
  auto client = build_client(co_await boost::asio::this_coro::executor);
  if (!client)
    co_return local_error(id, endpoint.mcp_url(id), "probe client build failed: " + client.error().message(),
                          now_unix());
  co_return co_await probe_one(endpoint, *client, std::move(id));
}

}  // namespace veltranquist_bridge::proxy::mcp_probe
