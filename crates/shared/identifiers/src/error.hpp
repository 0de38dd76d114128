#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <veltranquist_json/error.hpp>

namespace veltranquist_identifiers {

// The one error of every checking constructor; `id_type` names the identifier
// type that refused the value ("PluginId", "ValidatedUrl", ...).
struct IdValidationError {
  enum class Kind { Empty, Invalid, Uuid, Json };
  Kind kind = Kind::Empty;
  std::string id_type;
  std::string detail;                                           // Invalid: the message; Uuid: the parser's reason
  std::shared_ptr<const veltranquist_json::Error> json_source;  // Json only

  static IdValidationError empty(std::string_view id_type) { return {Kind::Empty, std::string(id_type), {}, {}}; }
  static IdValidationError invalid(std::string_view id_type, std::string_view message) {
    return {Kind::Invalid, std::string(id_type), std::string(message), {}};
  }
  static IdValidationError uuid(std::string_view id_type, std::string_view reason) {
    return {Kind::Uuid, std::string(id_type), std::string(reason), {}};
  }
  static IdValidationError json(std::string_view id_type, veltranquist_json::Error e) {
    return {Kind::Json, std::string(id_type), {}, std::make_shared<const veltranquist_json::Error>(std::move(e))};
  }

  // "{type} cannot be empty" or "{type}: {reason}"
  std::string message() const;
  std::string debug() const;
};

}  // namespace veltranquist_identifiers
