/*
 * Puts text between double quotes with special characters escaped, in two forms that share five
 * backslash escapes. debug_quoted works on decoded code points and also escapes NUL and other
 * control characters; backslash_quoted works on bytes and copies everything else as it is.
 */
#include <veltranquist_bridge/debug_quoted.hpp>

#include <cstdio>

#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge {

namespace {

// Appends the backslash escape of `c` when it has one of the five both forms share.
bool append_common_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  namespace uc = veltranquist_identifiers::unicode;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // decode moves i past the character it read, so the loop has no increment of its own.
    const char32_t c = uc::decode(text, i);
    if (append_common_escape(out, c)) continue;
    if (c == '\0') {
      out += "\\0";
    } else if (uc::is_control(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      uc::append_utf8(out, c);
    }
  }
  return out + "\"";
}

std::string backslash_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast keeps bytes from 0x80 up from turning into huge char32_t values where char is
    // signed.
    if (!append_common_escape(out, static_cast<unsigned char>(c))) out += c;
  }
  return out + "\"";
}

}  // namespace veltranquist_bridge
