#pragma once

#include <string_view>

namespace veltranquist_models::bridge::desktop_policy::catalog_document {

// The embedded catalogue as JSON text; `settings_catalog` parses it.
std::string_view text() noexcept;

}  // namespace veltranquist_models::bridge::desktop_policy::catalog_document
