/*
 * Builds the empty-value and invalid-value errors of the identifier checks and renders them as
 * text, such as "PluginId cannot be empty".
 */
#include <veltranquist_identifiers/error.hpp>

namespace veltranquist_identifiers {

IdValidationError IdValidationError::empty(std::string_view id_type) {
  return IdValidationError(Kind::Empty, std::string(id_type), {});
}

IdValidationError IdValidationError::invalid(std::string_view id_type, std::string_view message) {
  return IdValidationError(Kind::Invalid, std::string(id_type), std::string(message));
}

std::string IdValidationError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return id_type_ + " cannot be empty";
    case Kind::Invalid:
      break;
  }
  // Joins type and reason, as in "ContentHash: must be lowercase hex".
  return id_type_ + ": " + reason_;
}

}  // namespace veltranquist_identifiers
