/*
 * Reads the page's requests and builds the scripts that carry replies and pushed events back. Both
 * scripts test for window.__bridge and its function first, so they do nothing on a page that has
 * not set them up.
 */
#include <veltranquist_bridge/wire/ipc.hpp>

#include <veltranquist_json/writer.hpp>

namespace veltranquist_bridge::wire::ipc {

std::expected<IpcRequest, veltranquist_json::Error> read_request(std::string_view text) {
  return veltranquist_json::from_str<IpcRequest>(text);
}

// Needs neither cmd nor args, so a request without cmd, which read_request refuses, still gives
// the id and mount to answer.
std::optional<IpcEnvelopeHead> IpcEnvelopeHead::of(std::string_view text) {
  auto head = veltranquist_json::from_str<IpcEnvelopeHead>(text);
  if (!head) return std::nullopt;
  return *head;
}

std::string reply_script(std::uint64_t mount, std::uint64_t id, const IpcReplyPayload& payload) {
  std::string json;
  try {
    json = veltranquist_json::to_string(payload);
  } catch (const std::exception&) {
    // The reply still goes out under the same mount and id, so the page gets a failure rather than
    // silence.
    json = kReplyEncodeFailed;
  }
  return "window.__bridge && window.__bridge.reply && window.__bridge.reply(" + std::to_string(mount) + ", " +
         std::to_string(id) + ", " + json + ");";
}

namespace detail {

std::string emit_script_text(std::string_view channel, const std::optional<std::string>& payload_json) {
  std::string out = "window.__bridge && window.__bridge.emit && window.__bridge.emit(";
  veltranquist_json::append_escaped(out, channel);
  out += ", ";
  // Inserted as it stands, so it must already be JSON; only the channel is escaped here.
  out += payload_json ? *payload_json : std::string("null");
  out += ");";
  return out;
}

std::expected<boost::json::value, BridgeError> reply_value_of_text(std::string_view json) {
  auto parsed = veltranquist_json::parse_raw(json);
  if (parsed) return std::move(*parsed);
  return std::unexpected(
      BridgeError::from_error_in(ErrorScope::Internal, ErrorCode::Internal, "reply encode failed", parsed.error()));
}

BridgeError reply_encode_failed(std::string_view what) {
  return BridgeError(ErrorScope::Internal, ErrorCode::Internal, "reply encode failed: " + std::string(what));
}

}  // namespace detail

}  // namespace veltranquist_bridge::wire::ipc
