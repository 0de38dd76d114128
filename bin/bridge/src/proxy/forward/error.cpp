/*
 * Turns the failure held in a ForwardError into the text and status for the agent, and answers
 * three yes-or-no questions about it. Text and Status are visitors run over the same variant: Text
 * has an overload for each case, so a new case without one does not compile, while Status falls
 * back to 503. The retry and credential questions share transient_chain, so a given provider chain
 * counts as one or the other, never both.
 */
#include <veltranquist_bridge/proxy/forward/error.hpp>

#include <veltranquist_bridge/auth.hpp>

namespace veltranquist_bridge::proxy::forward::error {

namespace {

struct Text {
  std::string operator()(const RoutingUnavailable& e) const { return "routing unavailable: " + e.message; }
  std::string operator()(const AuthUnavailable& e) const { return "authentication unavailable: " + e.message; }
  std::string operator()(const AuthRetrying& e) const {
    return "authentication temporarily unavailable, retrying: " + e.message;
  }
  std::string operator()(const AuthTimedOut&) const { return "authentication timed out after 10s"; }
  std::string operator()(const AuthChain& e) const { return "authentication unavailable: " + e.chain->message(); }
  std::string operator()(const AuthConfig& e) const { return "authentication unavailable: " + e.error.message(); }
  std::string operator()(const AuthIo& e) const { return "authentication unavailable: " + e.error.message(); }
  std::string operator()(const StampTask& e) const {
    return "authentication unavailable: credential stamp task: " + e.failure;
  }
  std::string operator()(const HookTokenMint& e) const {
    return "authentication unavailable: hook token mint for " + e.plugin_id + ": " + e.error;
  }
  // Both parts are string_views and are copied into strings to be joined. With "host token" and "a
  // plugin hook route" the text reads "credential out of scope: a host token credential cannot
  // drive a plugin hook route".
  std::string operator()(const OutOfScope& e) const {
    return "credential out of scope: a " + std::string(e.credential) + " credential cannot drive " +
           std::string(e.route);
  }
  std::string operator()(const InvalidMethod& e) const { return "invalid request method " + e.method + ": " + e.error; }
  std::string operator()(const HeaderBuild& e) const {
    return "invalid header value: " + e.name + ": " + e.error.message();
  }
  std::string operator()(const Upstream& e) const { return "upstream request failed: " + e.error.message(); }
  std::string operator()(const ResponseBuild& e) const { return "response build failed: " + e.error; }
  std::string operator()(const BodyTooLarge& e) const {
    return "request body exceeds " + std::to_string(e.limit) +
           " bytes; this is a serialized request-size limit, not a model context limit";
  }
  std::string operator()(const BodyRead& e) const { return "request body read failed: " + e.error; }
};

// A chain whose providers failed, and not all of them for good.
bool transient_chain(const AuthChain& c) {
  // A null chain, or one without provider details, is not transient and so ends up as a credential
  // failure.
  const auto* providers = c.chain ? c.chain->providers() : nullptr;
  return providers && !providers->terminal;
}

}  // namespace

std::string HeaderBuildError::message() const {
  return kind == Kind::InvalidName ? "invalid HTTP header name" : "failed to parse header value";
}

std::string ForwardError::message() const { return std::visit(Text{}, v_); }

namespace {
// An exact overload is preferred to the template, so the seven listed cases keep their own status
// and the other nine get 503. A new case gets 503 silently unless it is given an overload here.
struct Status {
  unsigned operator()(const OutOfScope&) const { return 401; }
  unsigned operator()(const InvalidMethod&) const { return 400; }
  unsigned operator()(const HeaderBuild&) const { return 400; }
  unsigned operator()(const Upstream&) const { return 502; }
  unsigned operator()(const ResponseBuild&) const { return 502; }
  unsigned operator()(const BodyRead&) const { return 502; }
  unsigned operator()(const BodyTooLarge&) const { return 413; }
  // Routing and authentication.
  template <class Other>
  unsigned operator()(const Other&) const {
    return 503;
  }
};
}  // namespace

unsigned ForwardError::http_status() const { return std::visit(Status{}, v_); }

bool ForwardError::is_retryable_auth() const {
  if (is<AuthRetrying>()) return true;
  if (const auto* c = get<AuthChain>()) return transient_chain(*c);
  return false;
}

// AuthRetrying is left out because it is expected to pass. RoutingUnavailable and OutOfScope are
// left out as well, so they are neither retryable nor a credential failure.
bool ForwardError::is_credential_failure() const {
  if (is<AuthUnavailable>() || is<AuthTimedOut>() || is<AuthConfig>() || is<AuthIo>() || is<StampTask>() ||
      is<HookTokenMint>())
    return true;
  if (const auto* c = get<AuthChain>()) return !transient_chain(*c);
  return false;
}

// The error kind alone cannot tell a departed agent from other send failures, so the detail text
// is searched for two phrases. If the HTTP client words them differently, this turns false without
// any compile error.
bool ForwardError::is_client_disconnect() const {
  const auto* u = get<Upstream>();
  if (!u || u->error.kind() != gateway::http::HttpError::Kind::Request) return false;
  const std::string& detail = u->error.detail();
  return detail.find("connection closed before message completed") != std::string::npos ||
         detail.find("channel closed") != std::string::npos;
}

}  // namespace veltranquist_bridge::proxy::forward::error
