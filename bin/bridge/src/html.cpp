/*
 * Escapes in one pass over the input, so inserted references are not escaped again, but one
 * already in the text is: "&lt;" becomes "&amp;lt;".
 */
#include <veltranquist_bridge/html.hpp>

namespace veltranquist_bridge::html {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace veltranquist_bridge::html
