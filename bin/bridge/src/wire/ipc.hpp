#pragma once
// The one bus between the settings page and the native side: the request the
// page posts, the reply and push scripts the native side evaluates, and the
// error object, the only failure shape the page ever sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/verdict.hpp>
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

struct ReplyTarget {
  std::uint64_t mount = 0;
  std::uint64_t id = 0;
  friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

enum class ErrorScope : std::uint8_t { Gateway, Identity, Marketplace, Host, Proxy, Internal };
enum class ErrorCode : std::uint8_t {
  Unreachable,
  Unauthorized,
  InvalidArgs,
  InvalidFormat,
  NotFound,
  Conflict,
  Timeout,
  ElevationRequired,
  Partial,
  Internal,
};

}  // namespace veltranquist_bridge::wire::ipc

namespace veltranquist_bridge::verdict {
template <>
struct Texts<wire::ipc::ErrorScope> {
  static constexpr std::array<std::string_view, 6> values{"gateway", "identity", "marketplace",
                                                          "host",    "proxy",    "internal"};
};
template <>
struct Texts<wire::ipc::ErrorCode> {
  static constexpr std::array<std::string_view, 10> values{
      "unreachable", "unauthorized", "invalid_args",       "invalid_format", "not_found",
      "conflict",    "timeout",      "elevation_required", "partial",        "internal"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::wire::ipc {

using verdict::vq_json_read;
using verdict::vq_json_write;

struct BridgeError {
  ErrorScope scope = ErrorScope::Internal;
  ErrorCode code = ErrorCode::Internal;
  std::string message;  // one English line for the user
  std::optional<boost::json::value> detail;

  BridgeError() = default;
  BridgeError(ErrorScope s, ErrorCode c, std::string text) : scope(s), code(c), message(std::move(text)) {}

  static BridgeError invalid_args(std::string text) {
    return {ErrorScope::Internal, ErrorCode::InvalidArgs, std::move(text)};
  }
  static BridgeError internal(std::string text) { return {ErrorScope::Internal, ErrorCode::Internal, std::move(text)}; }
  static BridgeError not_found(std::string text) {
    return {ErrorScope::Internal, ErrorCode::NotFound, std::move(text)};
  }
  // The error's display text (its `message()`).
  template <class E>
  static BridgeError from_error(ErrorScope s, ErrorCode c, const E& error) {
    return {s, c, std::string(error.message())};
  }
  // "{context}: {error}"
  template <class E>
  static BridgeError from_error_in(ErrorScope s, ErrorCode c, std::string_view context, const E& error) {
    return {s, c, std::string(context) + ": " + std::string(error.message())};
  }

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};
VQ_JSON_RECORD(BridgeError, req("scope", &BridgeError::scope), req("code", &BridgeError::code),
               req("message", &BridgeError::message), opt("detail", &BridgeError::detail))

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
