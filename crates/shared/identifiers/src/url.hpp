#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::url {
[[nodiscard]] Check validate_scheme(std::string_view scheme);
// `rest` is the text after "://".
[[nodiscard]] Check validate_authority(std::string_view rest, std::string_view scheme);
[[nodiscard]] Check validate_url(std::string_view text, std::string_view type_name);

// A URL text with a scheme and a non-empty authority, kept unchanged.
VQ_CHECKED_ID(ValidatedUrl, validate_url)
}  // namespace veltranquist_identifiers::url

namespace veltranquist_identifiers {
using url::ValidatedUrl;
}
