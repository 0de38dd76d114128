// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/auth/session/sign_in.hpp>

#include <chrono>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/loopback.hpp>
#include <veltranquist_bridge/auth/providers/session.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/call.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/state/cancel_wait.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::handlers::auth::session {

namespace {

// Signs the user in through the browser and turns the returned code into a kept credential.
// `sign_in` stores a typed gateway, reads the configuration back and waits for the code, then
// takes one of two ways: `keep_signed_in` trades the code for a token that `setup::login` stores,
// and `session_only` trades it for a bearer written to the cache. Set-up steps go through
// `blocking::run_setup`, and the first failure ends the job as a `GuiError`. Only the browser step
// receives the cancel token.
constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::auth::session";
// The interval passed to the race for checking the token while the browser step is pending.
constexpr std::chrono::milliseconds kCancelPoll{100};

namespace setup = ::veltranquist_bridge::auth::setup;
namespace loopback = ::veltranquist_bridge::auth::loopback;
namespace gw = ::veltranquist_bridge::gateway;
using setup::SetupError;
using veltranquist_identifiers::SessionId;

// A failure of the browser sign-in's own steps, in the words the page shows.
GuiError sign_in_error(std::string text) { return GuiError::Io{fsutil::IoError::other(std::move(text))}; }

// The browser round trip, raced against the token: the code, or why there is none.
runtime::Task<std::expected<std::string, GuiError>> browser_code(BridgeContext& context, std::string gateway_url,
                                                                 state::CancelToken cancel) {
  // Bound before the browser step begins, so a listener that cannot be had ends the sign-in before
  // any page is opened.
  auto server = loopback::LoopbackServer::bind(context.runtime());
  if (!server) {
    const auto text = server.error().message();
    obs::warn(kTarget, "loopback callback listener unavailable: " + text);
    co_return std::unexpected(sign_in_error("device link: " + text));
  }
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto callback = loopback::browser_sign_in(std::move(*server), std::move(gateway_url), loopback::system_browser());
  auto raced = co_await state::cancel::unless_cancelled(std::move(callback), std::move(cancel), kCancelPoll);
  // Two results are nested: the outer one is empty when the cancel won the race, the inner one
  // holds the code or the browser step's own failure.
  if (!raced) co_return std::unexpected(GuiError::Auth{SetupError::Cancelled{}});
  auto code = std::move(*raced);
  if (!code) co_return std::unexpected(sign_in_error("device link: " + code.error().message()));
  co_return std::move(*code);
}

// Takes the client and the session id by reference, so the caller must keep both alive until the
// await ends, as `session_only` does by awaiting it directly.
runtime::Task<std::expected<gw::types::auth::AuthResponse, gw::GatewayError>> exchange_session(
    const gw::GatewayClient& client, std::string code, const SessionId& session_id) {
  using gw::GatewayError;
  gw::CallSpan span("session_exchange", {{"operation", "session"}, {"session_id", session_id.as_str()}});
  auto post = gw::call::request(client, gw::http::Method::Post, "/v1/auth/bridge/session", "");
  const gw::types::auth::SessionExchangeRequest body{std::move(code)};
  gw::call::json_body(post, body);
  post.headers.append("x-session-id", session_id.as_str());
  // A failed send is marked `PostRequest` and an unreadable answer `AuthDecode`, so the two stay
  // distinguishable in the error.
  auto ok = co_await gw::call::send(client, std::move(post), span, GatewayError::Kind::PostRequest, "session");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await gw::call::read_json<gw::types::auth::AuthResponse>(std::move(*ok), GatewayError::Kind::AuthDecode);
}

// The code is exchanged first and the token stored second, so a refused exchange leaves the stored
// credential untouched. Exchange failures come back as `GuiError::Gateway`, while store failures
// keep the error `run_setup` gives them.
runtime::Task<blocking::Outcome> keep_signed_in(BridgeContext& context, const gw::GatewayClient& client,
                                                std::string code, const SessionId& session_id,
                                                std::optional<std::string> typed_gateway) {
  namespace provider = ::veltranquist_bridge::auth::providers::session;
  gw::types::auth::SessionPatRequest request{std::move(code), default_device_name()};
  auto pat = co_await provider::exchange_session_pat(client, std::move(request), session_id);
  if (!pat) co_return std::unexpected(GuiError::Gateway{std::move(pat.error())});
  auto store = [token = std::move(pat->pat), typed_gateway = std::move(typed_gateway)] {
    return setup::login(token, typed_gateway);
  };
  auto stored = co_await blocking::run_setup(context, std::move(store));
  co_return stored;
}

runtime::Task<blocking::Outcome> session_only(BridgeContext& context, const gw::GatewayClient& client, std::string code,
                                              const SessionId& session_id, std::optional<std::string> typed_gateway,
                                              std::string gateway_url) {
  // Copies the gateway into the step, which runs on another thread.
  auto enable = [typed_gateway] { return setup::session_setup(typed_gateway); };
  auto enabled = co_await blocking::run_setup(context, std::move(enable));
  if (!enabled) co_return enabled;
  // Read again after `session_setup`, because the configuration `sign_in` loaded dates from before
  // the browser round trip.
  auto config = config::Config::load();
  if (!config) co_return std::unexpected(GuiError::Auth{SetupError::ConfigRead{std::move(config.error())}});
  // Captured before the request and handed to `write_bound` after it, so the bearer is written
  // against the configuration as it stood before the exchange.
  auto binding = ::veltranquist_bridge::auth::cache::CredentialBinding::capture(*config);
  if (!binding) co_return std::unexpected(sign_in_error("credential binding: " + binding.error().message()));
  // The code came from `gateway_url`. If the configuration moved from gateway A to gateway B while
  // the browser was open, the job stops here and the code is never sent.
  if (config::profile::gateway_url_or_default(config->gateway_url) != gateway_url)
    co_return std::unexpected(sign_in_error("gateway changed during session sign-in"));
  auto answer = co_await exchange_session(client, std::move(code), session_id);
  if (!answer) co_return std::unexpected(GuiError::Gateway{std::move(answer.error())});
  const auto output = std::move(*answer).into_output();
  // A bearer that cannot be cached fails the whole sign-in, since this path keeps it nowhere else.
  if (auto cached = ::veltranquist_bridge::auth::cache::write_bound(*config, gateway_url, output, *binding); !cached)
    co_return std::unexpected(GuiError::Auth{SetupError::Cache{std::move(cached.error())}});
  co_return blocking::Outcome{};
}

}  // namespace

// Nothing is rolled back: when the browser step fails or is cancelled, a typed gateway stored just
// before it remains in the configuration.
runtime::Task<blocking::Outcome> sign_in(BridgeContext& context, std::optional<std::string> typed_gateway, bool keep,
                                         SessionId session_id, state::CancelToken cancel) {
  if (typed_gateway) {
    // Copied rather than moved, because `typed_gateway` is passed on to the exchange step later.
    auto store = [url = *typed_gateway] { return setup::set_gateway_url(url); };
    auto stored = co_await blocking::run_setup(context, std::move(store));
    if (!stored) co_return stored;
  }
  // Read after the store, so a gateway typed just now is the one the browser opens; with none
  // configured, the default is used.
  auto config = config::Config::load();
  if (!config) co_return std::unexpected(GuiError::Auth{SetupError::ConfigRead{std::move(config.error())}});
  const auto gateway_url = config::profile::gateway_url_or_default(config->gateway_url);

  auto code = co_await browser_code(context, gateway_url, std::move(cancel));
  if (!code) co_return std::unexpected(std::move(code.error()));
  // From here on the job runs to its end: the code is single-use.
  const gw::GatewayClient client(gateway_url, context.http_client());
  // Both ways borrow the client and the session id from this frame, so they must be awaited here
  // and not spawned.
  if (keep) {
    auto kept = co_await keep_signed_in(context, client, std::move(*code), session_id, std::move(typed_gateway));
    co_return kept;
  }
  auto stored =
      co_await session_only(context, client, std::move(*code), session_id, std::move(typed_gateway), gateway_url);
  co_return stored;
}

std::string default_device_name() {
  return std::string(brand::get().display_name) + " — " + sysproc::host_name().value_or("device");
}

}  // namespace veltranquist_bridge::gui::handlers::auth::session
