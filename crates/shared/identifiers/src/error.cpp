#include <veltranquist_identifiers/error.hpp>

#include <veltranquist_identifiers/id.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_identifiers {

std::string IdValidationError::message() const {
  switch (kind) {
    case Kind::Empty: return id_type + " cannot be empty";
    case Kind::Invalid:
    case Kind::Uuid: return id_type + ": " + detail;
    case Kind::Json: return id_type + ": " + (json_source ? json_source->message() : std::string());
  }
  return id_type;
}

std::string IdValidationError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty { id_type: \"" + id_type + "\" }";
    case Kind::Invalid: return "Invalid { id_type: \"" + id_type + "\", message: \"" + detail + "\" }";
    case Kind::Uuid: return "Uuid { id_type: \"" + id_type + "\", source: \"" + detail + "\" }";
    case Kind::Json:
      return "Json { id_type: \"" + id_type + "\", source: \"" + (json_source ? json_source->message() : "") + "\" }";
  }
  return {};
}

Check check_trimmed_non_empty(std::string_view text, std::string_view type_name) {
  if (unicode::trim(text).empty()) return std::unexpected(IdValidationError::empty(type_name));
  return {};
}

Check check_non_empty(std::string_view text, std::string_view type_name) {
  if (text.empty()) return std::unexpected(IdValidationError::empty(type_name));
  return {};
}

}  // namespace veltranquist_identifiers
