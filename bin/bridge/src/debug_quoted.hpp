#pragma once
// A text as a debug rendering shows it: between double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\t", "\u{1b}", ...).
#include <string>
#include <string_view>

namespace veltranquist_bridge {

std::string debug_quoted(std::string_view text);

// Between double quotes with quotes, backslashes, line feeds, carriage returns
// and tabs escaped by a backslash, every other byte as it is: a literal both
// YAML's double-quoted scalars and GVariant's text format read back exactly.
std::string backslash_quoted(std::string_view text);

}  // namespace veltranquist_bridge
