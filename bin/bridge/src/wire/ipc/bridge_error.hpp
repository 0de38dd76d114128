/*
 * Defines the error record and the texts its scope and code are written as. The Texts
 * specialisations supply those strings, and the using-declarations bring the matching readers and
 * writers into this namespace, where the record macro's code can find them. Errors are built
 * through the constructor or the static helpers, which all leave detail empty.
 */
#pragma once
// The error object, the only failure shape the page ever sees.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::ipc {

enum class ErrorScope : std::uint8_t { Gateway, Identity, Marketplace, Host, Proxy, Internal };
// The order matters: the Texts array below lists its strings in the same sequence, so a new code
// needs its string at the same position.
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
  // Too many strings fail to compile, but too few leave empty texts at the end without an error.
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
  // No constructor sets this; a caller that has more to tell assigns it afterwards.
  std::optional<boost::json::value> detail;

  BridgeError() = default;
  BridgeError(ErrorScope s, ErrorCode c, std::string text) : scope(s), code(c), message(std::move(text)) {}

  static BridgeError invalid_args(std::string text) {
    // The scope is fixed to Internal; for another scope, use the constructor.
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
    // With the context "reply encode failed" and an error text "bad value", the message is "reply
    // encode failed: bad value".
    return {s, c, std::string(context) + ": " + std::string(error.message())};
  }

  // Compares message and detail too, so two errors with the same scope and code can still differ.
  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};
VQ_JSON_RECORD(BridgeError, req("scope", &BridgeError::scope), req("code", &BridgeError::code),
               req("message", &BridgeError::message), opt("detail", &BridgeError::detail))

}  // namespace veltranquist_bridge::wire::ipc
