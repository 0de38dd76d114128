#pragma once
// The request service: every request to the local proxy gets an id and a log
// line, is refused when addressed to a host that is not a loopback name, is
// answered directly on the health and identity endpoints, and otherwise must
// carry a credential that fits its route before it is forwarded.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/message.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>

namespace veltranquist_bridge::proxy::dispatch {

// What is left of a forwarded request once its answer has gone out: its
// statistics and its activity line, which change nothing the client gets.
// The server keeps one per connection and runs it after the answer's first
// write, before it reads the next request.
struct AfterAnswer {
  message::RequestInfo info;
  unsigned status = 0;
  std::uint64_t latency_ms = 0;
  bool pending = false;
  // The connection's own flag, set once its client has gone while a request
  // was at work: a forward that fails then failed for that reason.
  const bool* client_left = nullptr;

  // Once; nothing when the request was not forwarded.
  void run(const ProxyContext& ctx);
};

// One call per request; never fails: every problem becomes an answer. The
// head is the caller's, which keeps it from one request to the next (its
// path is replaced by its normal form); the request's details go to `after`,
// which the caller runs once it has answered.
message::Task<message::Response> serve(message::RequestHead& head, message::RequestBody& body, const ProxyContext& ctx,
                                       const std::string& peer, AfterAnswer& after);

// 8 lower-case hex digits, from a random generator of the calling thread.
std::string mint_req_id();

// The header's value, empty when absent or not visible text.
std::string_view header_view(const gateway::http::Headers& headers, std::string_view name);
std::string header_str(const gateway::http::Headers& headers, std::string_view name);

// GET and HEAD of "/healthz", GET of "/__bridge/whoami".
bool is_unauthenticated_path(std::string_view method, std::string_view path);

message::Response health_response(std::string_view method);
message::Response whoami_response(const ProxyContext& ctx);
message::Response reject_non_loopback(const ProxyContext& ctx, const message::RequestInfo& info, std::string_view host);

// The accepted credential, or the refusal to answer with.
std::variant<PresentedCredential, message::Response> verify_loopback_credential(const gateway::http::Headers& headers,
                                                                                const ProxyContext& ctx,
                                                                                const message::RequestInfo& info);

void record_stats(ProxyStats& stats, unsigned status, std::uint64_t latency_ms);

}  // namespace veltranquist_bridge::proxy::dispatch
