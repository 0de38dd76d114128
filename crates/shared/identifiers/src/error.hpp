#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace veltranquist_identifiers {

// The one error of every checking constructor. Each value names the identifier
// type that refused the text, so a record reader can report which field broke.
class IdValidationError {
 public:
  enum class Kind { Empty, Invalid };

  static IdValidationError empty(std::string_view id_type);
  static IdValidationError invalid(std::string_view id_type, std::string_view message);

  Kind kind() const noexcept { return kind_; }
  const std::string& id_type() const noexcept { return id_type_; }
  // The reason given with `Invalid`; empty for `Empty`.
  const std::string& reason() const noexcept { return reason_; }

  // "{type} cannot be empty" or "{type}: {reason}".
  std::string message() const;

  friend bool operator==(const IdValidationError&, const IdValidationError&) = default;

 private:
  IdValidationError(Kind kind, std::string id_type, std::string reason)
      : kind_(kind), id_type_(std::move(id_type)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string id_type_;
  std::string reason_;
};

}  // namespace veltranquist_identifiers
