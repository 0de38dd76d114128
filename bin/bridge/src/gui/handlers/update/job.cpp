// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/update/job.hpp>

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/config_read.hpp>
#include <veltranquist_bridge/gui/error/update.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::handlers::update {

namespace {

namespace engine = ::veltranquist_bridge::update;
using engine::UpdateUiState;

SharedGuiError shared(GuiError error) { return error::share(std::move(error)); }

}  // namespace

std::uint8_t percent_of(std::uint64_t received, std::uint64_t total) {
  // Avoids a division by zero when the size of the download is not known.
  if (total == 0) return 0;
  const double share = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
  // The cast drops the fraction: 50 of 200 bytes gives 25, and 199 of 200 gives 99, not 100. More
  // bytes than announced, such as 300 of 200, are capped at 100 by the min above.
  return static_cast<std::uint8_t>(std::clamp(share * 100.0, 0.0, 255.0));
}

engine::Progress report_progress(UiEventProxy events, std::string version) {
  // The callable owns its proxy and version, so it can outlive this call. Each event gets its own
  // copy of the version.
  return [events = std::move(events), version = std::move(version)](std::uint64_t received, std::uint64_t total) {
    events.send_event(UiEvent::UpdateProgress{version, percent_of(received, total)});
  };
}

runtime::Task<std::expected<UpdateAuth, GuiError>> authenticate_for_update(const gateway::http::Client& http) {
  // Loaded anew for each check or install, so a gateway changed since the last one is used. A file
  // that cannot be read ends the attempt before any request is sent.
  auto config = config::Config::load();
  if (!config) co_return std::unexpected(GuiError(GuiError::ConfigRead{config.error()}));
  UpdateAuth out{config->gateway(), {}};
  const gateway::GatewayClient client(out.gateway, http);
  const auto session = auth::session_identity::stable_session_id(*config);
  auto bearer = co_await auth::bearer_from_cache_or_chain(*config, session, client);
  // Only the message text of the sign-in error is kept, under a context label, so callers cannot
  // tell its kinds apart by type.
  if (!bearer)
    co_return std::unexpected(GuiError(GuiError::Context{"update authentication", bearer.error().message()}));
  out.bearer = std::move(bearer->token);
  co_return out;
}

runtime::Task<events::JobResult<UpdateUiState>> check_for_update(const gateway::http::Client& http) {
  auto auth = co_await authenticate_for_update(http);
  if (!auth) co_return std::unexpected(shared(std::move(auth.error())));
  const gateway::GatewayClient client(auth->gateway, http);
  auto outcome = co_await engine::check(client, auth->bearer);
  if (!outcome) co_return std::unexpected(shared(GuiError::Update{outcome.error()}));
  // Keeps the status alone and drops the release details, which is why an install has to run the
  // check again.
  co_return UpdateUiState::from_status(outcome->status);
}

runtime::Task<events::JobResult<InstalledUpdate>> install_update(const gateway::http::Client& http,
                                                                 std::string offered_version, UiEventProxy events) {
  auto auth = co_await authenticate_for_update(http);
  if (!auth) co_return std::unexpected(shared(std::move(auth.error())));
  const gateway::GatewayClient client(auth->gateway, http);
  auto outcome = co_await engine::check(client, auth->bearer);
  if (!outcome) co_return std::unexpected(shared(GuiError::Update{outcome.error()}));
  auto release = std::move(outcome->release);
  // Between the offer and the click the gateway may have moved on. If 1.4.0 was offered and the
  // check now returns 1.5.0, the install stops with both versions in the error and nothing is
  // applied.
  if (release.version != offered_version) {
    co_return std::unexpected(
        shared(GuiError::Update{engine::UpdateError::VersionChanged{offered_version, release.version}}));
  }
  // Copied out first, because the release is moved into apply in the same call that needs the
  // version for progress, and the result needs it afterwards.
  const std::string version = release.version;
  auto installed = co_await engine::apply(client, auth->bearer, std::move(release), report_progress(events, version));
  if (!installed) co_return std::unexpected(shared(GuiError::Update{installed.error()}));
  co_return InstalledUpdate{version, installed->string()};
}

}  // namespace veltranquist_bridge::gui::handlers::update
