#pragma once
// A text as a debug rendering shows it: between double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\t", "\u{1b}", ...).
#include <string>
#include <string_view>

namespace veltranquist_bridge {

std::string debug_quoted(std::string_view text);

}  // namespace veltranquist_bridge
