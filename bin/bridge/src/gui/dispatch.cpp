/*
 * Takes one UI event at a time and brings it to the code that handles it. dispatch_event offers
 * the event to route first, which runs the Router overload for the case it holds; an event that is
 * not claimed there goes to handlers::handle_app_request, and whatever that gives back goes to
 * handlers::handle_app_event. The Router overloads share the app and the active loop by reference,
 * and several change the state first and then push it to the page. The order matters, since the
 * push sends only a state that has changed.
 */
#include <veltranquist_bridge/gui/dispatch.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/dispatch/agents.hpp>
#include <veltranquist_bridge/gui/dispatch/folders.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/handlers.hpp>
#include <veltranquist_bridge/gui/handlers/quit.hpp>
#include <veltranquist_bridge/gui/hosts/handlers.hpp>
#include <veltranquist_bridge/gui/ipc_runtime.hpp>
#include <veltranquist_bridge/gui/onboarding.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/wire/payloads.hpp>
#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::gui::dispatch {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::dispatch";

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using Reply = std::optional<wire::ipc::ReplyTarget>;
using veltranquist_models::HostKind;
using Result = std::expected<boost::json::value, BridgeError>;

// Used where a window may already exist: that one is focused, and a new one is opened only when
// there is none.
void open_or_focus(app::GuiApp& app, platform::ActiveLoop& loop) {
  if (app.settings_window()) {
    app.settings_window()->focus();
  } else {
    window::native::open_settings_window(app, loop);
  }
}

void setup_complete(app::GuiApp& app) {
  // During a first run the request is dropped whole: no flag is set, nothing is marked complete
  // and nothing is pushed.
  if (app.state()->first_run_active()) return;
  // The flag is set before the push at the end, which would otherwise have no change from this
  // call to send.
  app.state()->set_agents_onboarded(true);
  onboarding::mark_complete();
  app.log_info("setup marked complete by user");
  emit::emit_state_if_changed(app);
}

void cancel_in_flight(app::GuiApp& app, const std::optional<state::CancelScope>& scope, const Reply& reply_to) {
  // Cancelling everything reports true even when nothing was running. A single scope reports what
  // cancel_scope returned, and a false one is not logged but still goes out as a successful reply
  // with "cancelled" false.
  bool outcome = true;
  if (!scope) {
    app.state()->cancel_all();
    app.log_info("Cancelled in-flight tasks");
  } else {
    outcome = app.state()->cancel_scope(*scope);
    if (outcome) app.log_info("Cancelled " + std::string(state::cancel::label(*scope)));
  }
  // The cancelling is already done at this point; without a reply target there is only no one to
  // tell.
  if (!reply_to) return;
  boost::json::object o;
  o["cancelled"] = outcome;
  emit::send_reply(app, reply_to->mount, reply_to->id, wire::ipc::IpcReplyPayload::success(std::move(o)));
}

// Every case has one route: the dispatcher's own overload below, or one of
// the two handler tables (`route` leaves those cases to them). A case with
// neither picks the deleted overload and does not compile.
struct Router {
  app::GuiApp& app;
  platform::ActiveLoop& loop;

  // Returning true tells route that the event is finished. A false would make dispatch_event pass
  // the same event on to the handler tables.
  bool operator()(UiEvent::OpenSettings&) const {
    window::native::open_settings_window(app, loop);
    return true;
  }
  bool operator()(UiEvent::OpenDeviceAction& action) const {
    // The action is stored before the window is opened or focused, and the push that follows
    // brings it to a page that was already open.
    app.state()->set_pending_device_action(action.action);
    open_or_focus(app, loop);
    emit::emit_state_if_changed(app);
    return true;
  }
  bool operator()(UiEvent::OpenConfigFolder&) const {
    open_config_folder(app);
    return true;
  }
  bool operator()(UiEvent::RevealApplication&) const {
    reveal_application(app);
    return true;
  }
  bool operator()(UiEvent::FocusWindow&) const {
    open_or_focus(app, loop);
    return true;
  }
  bool operator()(UiEvent::StateRefreshed&) const {
    // The reload comes first so that the tray refresh and the push work from the new state.
    app.state()->reload();
    app.refresh_tray();
    emit::emit_state_if_changed(app);
    return true;
  }
  bool operator()(UiEvent::SyncStarted&) const {
    app.state()->set_sync_in_flight(true);
    app.refresh_tray();
    return true;
  }
  bool operator()(UiEvent::SyncStep& step) const {
    emit::emit_value(app, "sync.progress", sync_step_payload(step.progress));
    return true;
  }
  bool operator()(UiEvent::Quit&) const {
    handlers::quit::on_quit(app, loop);
    return true;
  }
  bool operator()(UiEvent::AgentUninstall& un) const {
    agent_uninstall(app, un.host_id, un.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentOpenConfig& oc) const {
    agent_open_config(app, oc.host_id, oc.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentOpen& op) const {
    agent_open(app, op.host_id, op.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentEnrol& en) const {
    agent_enrol(app, en.host_id, en.reply_to);
    return true;
  }
  bool operator()(UiEvent::SetupComplete&) const {
    setup_complete(app);
    return true;
  }
  bool operator()(UiEvent::FirstRunStart&) const {
    first_run_start(app);
    return true;
  }
  bool operator()(UiEvent::Host& host) const {
    // The host event is moved out of the variant. Nothing reads it afterwards, because returning
    // true ends the dispatch.
    hosts::handlers::handle_host_event(app, std::move(host.event));
    return true;
  }
  bool operator()(UiEvent::IpcInbound& inbound) const {
    ipc_runtime::handle_inbound(app, inbound.text);
    return true;
  }
  bool operator()(UiEvent::IpcEmit& push) const {
    // A push built without a payload sends null.
    emit::emit_value(app, push.channel, push.payload ? *push.payload : boost::json::value());
    return true;
  }
  bool operator()(UiEvent::ProxyStatsTick&) const {
    // The figures are taken from the proxy when the tick is handled, not when it was posted.
    emit::emit(app, "proxy.stats", wire::ProxyStatsPayload::current(app.context()->proxy()));
    return true;
  }
  bool operator()(UiEvent::CancelInFlight& cancel) const {
    cancel_in_flight(app, cancel.scope, cancel.reply_to);
    return true;
  }

  // A non-template overload wins over this one for its own case. For a case without one, the exact
  // match here beats any converting overload, so the event cannot slip into another case's
  // handler.
  template <class Case>
  bool operator()(Case&) const = delete;
};

// For a case that satisfies this, route answers false without asking the router, so a Router
// overload added for it would not be called from there.
template <class Case>
concept TableCase = handlers::RequestCase<Case> || handlers::ResultCase<Case>;

// The router's call for the case the value holds; false for the tables'
// cases. Only the router's own cases are compiled to a call: a visit would
// compile a call, and debug information, for every one of the 56.
template <std::size_t... I>
bool route(const Router& router, UiEvent::Value& value, std::index_sequence<I...>) {
  // The fold makes one test per index and stops at the first true. If the value holds a router
  // case at index 3, tests 0 to 2 give false, from a null get_if or from the table branch, test 3
  // calls the router, and the later ones are not evaluated.
  return ([&] {
    if constexpr (TableCase<std::variant_alternative_t<I, UiEvent::Value>>) {
      return false;
    } else {
      auto* c = std::get_if<I>(&value);
      return c != nullptr && router(*c);
    }
  }() || ...);
}

}  // namespace

boost::json::object sync_step_payload(const progress::SyncProgress& progress) {
  boost::json::object o;
  o["phase"] = progress.phase;
  // An empty item becomes null, so the page can tell a step without an item from a named one.
  o["item"] = progress.item.empty() ? boost::json::value(nullptr) : boost::json::value(progress.item);
  o["current"] = progress.current;
  o["total"] = progress.total;
  o["detail"] = progress.label();
  // The plugins phase repeats its counts in a nested object: current 3 and total 8 also give
  // plugins.done 3 and plugins.total 8.
  if (progress.phase == "plugins") {
    boost::json::object plugins;
    plugins["done"] = progress.current;
    plugins["total"] = progress.total;
    o["plugins"] = std::move(plugins);
  }
  return o;
}

void dispatch_event(app::GuiApp& app, platform::ActiveLoop& loop, UiEvent event) {
  // The level is tested first so that the field strings and a new UUID are not built for each
  // event while tracing is off.
  if (obs::enabled(obs::Level::Trace, kTarget)) {
    obs::trace(kTarget, "ui dispatch",
               {{"event_kind", std::string(event.kind())},
                {"request_id", veltranquist_identifiers::Uuid::new_v4().to_string()}});
  }
  // route only borrows the value. When it returns false no router overload has run, so the event
  // is still whole for the tables below.
  if (route(Router{app, loop}, event.value, std::make_index_sequence<std::variant_size_v<UiEvent::Value>>{})) return;
  // The event is moved away here, so from now on only what comes back may be used; an empty result
  // means nothing is left to handle.
  auto back = handlers::handle_app_request(app, std::move(event));
  if (back) handlers::handle_app_event(app, std::move(*back));
}

}  // namespace veltranquist_bridge::gui::dispatch
