#pragma once
// The one bus between the settings page and the native side: the request the
// page posts, the reply and push scripts the native side evaluates, and the
// error object, the only failure shape the page ever sees.
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/wire/ipc/bridge_error.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::ipc {

struct IpcRequest {
  std::uint64_t id = 0;     // counts from 1 within one page load
  std::uint64_t mount = 0;  // the page-load token
  std::string cmd;
  boost::json::value args;  // null when the page sent none
};
VQ_JSON_RECORD(IpcRequest, req("id", &IpcRequest::id), req("mount", &IpcRequest::mount), req("cmd", &IpcRequest::cmd),
               def("args", &IpcRequest::args))

// The page's text read as a request; the error names what is wrong with it.
[[nodiscard]] std::expected<IpcRequest, veltranquist_json::Error> read_request(std::string_view text);

// Where a request that could not be read is still answered.
struct IpcEnvelopeHead {
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> mount;

  // None when even this lenient reading fails.
  static std::optional<IpcEnvelopeHead> of(std::string_view text);
};
VQ_JSON_RECORD(IpcEnvelopeHead, opt("id", &IpcEnvelopeHead::id), opt("mount", &IpcEnvelopeHead::mount))

// {"ok": true, "value": ...} or {"ok": false, "error": ...}.
struct IpcReplyPayload {
  bool ok = false;
  std::optional<boost::json::value> value;
  std::optional<BridgeError> error;

  static IpcReplyPayload success(boost::json::value v) { return {true, std::move(v), std::nullopt}; }
  static IpcReplyPayload failure(BridgeError e) { return {false, std::nullopt, std::move(e)}; }
};
VQ_JSON_RECORD(IpcReplyPayload, req("ok", &IpcReplyPayload::ok), opt("value", &IpcReplyPayload::value),
               opt("error", &IpcReplyPayload::error))

// Written when a reply cannot be encoded.
inline constexpr std::string_view kReplyEncodeFailed =
    R"({"ok":false,"error":{"scope":"internal","code":"internal","message":"reply encode failed"}})";

// "window.__bridge && window.__bridge.reply && window.__bridge.reply({mount}, {id}, {payload});"
std::string reply_script(std::uint64_t mount, std::uint64_t id, const IpcReplyPayload& payload);

namespace detail {
std::string emit_script_text(std::string_view channel, const std::optional<std::string>& payload_json);
std::expected<boost::json::value, BridgeError> reply_value_of_text(std::string_view json);
BridgeError reply_encode_failed(std::string_view what);
}  // namespace detail

// A reply's value for any record the record layer writes: the text it writes,
// read back; one that cannot be encoded is the error "reply encode failed: {}".
template <class T>
std::expected<boost::json::value, BridgeError> reply_value(const T& record) {
  try {
    return detail::reply_value_of_text(veltranquist_json::to_string(record));
  } catch (const std::exception& e) {
    return std::unexpected(detail::reply_encode_failed(e.what()));
  }
}

// "window.__bridge && window.__bridge.emit && window.__bridge.emit({channel}, {payload});" for any
// payload the record layer can write (JSON values, rows, statuses, lists of them).
template <class T>
std::string emit_script(std::string_view channel, const T& payload) {
  std::optional<std::string> json;
  try {
    json = veltranquist_json::to_string(payload);
  } catch (const std::exception&) {
  }
  return detail::emit_script_text(channel, json);
}

}  // namespace veltranquist_bridge::wire::ipc
