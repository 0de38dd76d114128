#include <veltranquist_bridge/debug_quoted.hpp>

#include <cstdio>

#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge {

std::string debug_quoted(std::string_view text) {
  namespace uc = veltranquist_identifiers::unicode;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = uc::decode(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (uc::is_control(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          uc::append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace veltranquist_bridge
