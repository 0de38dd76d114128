#pragma once
// The command table's handlers (gui/command.cpp names them in order), each
// group compiled with only the headers it needs: the state and records read
// at once (reads.cpp), the events posted for later (posted.cpp, declared in
// posted.hpp with the UI event) and the desktop's own services (desktop.cpp).
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/command.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::gui::command {

inline constexpr std::string_view kTarget = "veltranquist_bridge::gui::command";

using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using wire::ipc::ReplyTarget;
using Deferred = CommandOutcome::Deferred;

struct Request {
  app::GuiApp& app;
  ReplyTarget target;
  const boost::json::value& args;
};

boost::json::value empty_object();

inline CommandOutcome ok(boost::json::value v) { return {std::move(v)}; }
inline CommandOutcome fail(BridgeError e) { return {std::move(e)}; }
inline CommandOutcome deferred() { return {Deferred{}}; }

// Answered at once from the state and the records (reads.cpp).
CommandOutcome state_snapshot(const Request& r);
CommandOutcome marketplace_list(const Request& r);
CommandOutcome activity_recent(const Request& r);
CommandOutcome reveal_profile(const Request& r);
CommandOutcome drive_status(const Request& r);
CommandOutcome drive_sync_now(const Request& r);

// The desktop's own services (desktop.cpp).
CommandOutcome open_external_url(const Request& r);
CommandOutcome removal_guidance(const Request& r);
CommandOutcome cowork_sessions(const Request& r);
CommandOutcome open_device_management(const Request& r);
CommandOutcome diagnostics_info_cmd(const Request& r);
CommandOutcome window_drag(const Request& r);
CommandOutcome window_toggle_maximize(const Request& r);

}  // namespace veltranquist_bridge::gui::command
