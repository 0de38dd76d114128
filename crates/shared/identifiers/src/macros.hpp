#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::macros {
// The text must be a UUID in one of its usual textual forms (simple, hyphenated,
// braced, or behind "urn:uuid:"); the version is not checked.
[[nodiscard]] Check validate_uuid(std::string_view type_name, std::string_view text);
}  // namespace veltranquist_identifiers::macros
