#pragma once
// Laying out a message head: "name: value\r\n" as one append rather than four,
// which every field of every proxied request and answer goes through.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltranquist_bridge::gateway::http {

inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + name.size() + value.size() + 4, [&](char* p, std::size_t n) {
    p = std::copy(name.begin(), name.end(), p + at);
    *p++ = ':';
    *p++ = ' ';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\r';
    *p = '\n';
    return n;
  });
}

}  // namespace veltranquist_bridge::gateway::http
