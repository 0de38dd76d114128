#pragma once
// The token sign-in's and the sign-out's jobs, apart from the handlers that
// start them and take their ends, so that those handlers compile no set-up
// step. Each posts its end (`LoginFinished`, `LogoutFinished`) through `events`.
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::auth {

runtime::Task<> run_login(std::optional<wire::ipc::ReplyTarget> reply_to, std::string token,
                          std::optional<std::string> gateway, state::CancelToken cancel,
                          std::shared_ptr<BridgeContext> context, UiEventProxy events);
runtime::Task<> run_logout(std::optional<wire::ipc::ReplyTarget> reply_to, std::shared_ptr<BridgeContext> context,
                           UiEventProxy events);

}  // namespace veltranquist_bridge::gui::handlers::auth
