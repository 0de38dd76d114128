#pragma once
// Text placed into HTML or XML markup.
#include <string>
#include <string_view>

namespace veltranquist_bridge::html {

// "&", "<", ">" and the double quote as character references; nothing else
// changes.
std::string escape_html(std::string_view text);

}  // namespace veltranquist_bridge::html
