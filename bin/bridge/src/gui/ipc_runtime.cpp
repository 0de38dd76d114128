/*
 * Takes one text posted by the page through reading, dispatch and reply. The page's mount number
 * ties these together: it is noted before the command runs, and replies are addressed to it. Text
 * that cannot be read as a request is logged, and answered if at least its id can be recovered.
 */
#include <veltranquist_bridge/gui/ipc_runtime.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::gui::ipc_runtime {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::gui::ipc_runtime";
using wire::ipc::BridgeError;
using wire::ipc::IpcReplyPayload;
}  // namespace

void note_page_mount(app::GuiApp& app, std::uint64_t mount) {
  // Before the first mount is noted nothing is equal to it, so the first page counts as new.
  if (app.page_mount() == mount) return;
  app.page_mount() = mount;
  app.last_delivered_state().reset();
}

void handle_inbound(app::GuiApp& app, std::string_view text) {
  auto request = wire::ipc::read_request(text);
  if (request) {
    // Comes before the dispatch, so a state push made by the command is not held back by what an
    // earlier page received.
    note_page_mount(app, request->mount);
    obs::debug(
        kTarget, "ipc dispatch",
        {obs::Field::number("id", request->id), obs::Field::number("mount", request->mount), {"cmd", request->cmd}});
    auto outcome = command::dispatch_command(app, request->mount, request->id, request->cmd, request->args);
    // A command's outcome holding neither a value nor an error gets no reply from here.
    if (auto* value = std::get_if<boost::json::value>(&outcome.value)) {
      emit::send_reply(app, request->mount, request->id, IpcReplyPayload::success(std::move(*value)));
    } else if (auto* error = std::get_if<BridgeError>(&outcome.value)) {
      emit::send_reply(app, request->mount, request->id, IpcReplyPayload::failure(std::move(*error)));
    }
    return;
  }

  const auto message = "ipc: bad request: " + request.error().message();
  app.log_error(message);
  const auto head = wire::ipc::IpcEnvelopeHead::of(text);
  // Without an id the page could not match a reply to its request, so the log line is all that
  // remains.
  if (!head || !head->id) return;
  std::uint64_t mount = 0;
  if (head->mount) {
    note_page_mount(app, *head->mount);
    mount = *head->mount;
  } else {
    // Falls back to the page noted last, or to 0 when none has been noted yet.
    mount = app.page_mount().value_or(0);
  }
  emit::send_reply(app, mount, *head->id,
                   IpcReplyPayload::failure(
                       BridgeError(wire::ipc::ErrorScope::Internal, wire::ipc::ErrorCode::InvalidFormat, message)));
}

}  // namespace veltranquist_bridge::gui::ipc_runtime
