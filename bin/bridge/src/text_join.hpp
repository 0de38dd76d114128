#pragma once
// Texts joined with a separator, for the one-line messages of reports.
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::text {

inline std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace veltranquist_bridge::text
