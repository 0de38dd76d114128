#pragma once
// Laying out a message head: "name: value\r\n" as one append rather than four,
// which every field of every proxied request and answer goes through.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <veltranquist_bridge/append_pieces.hpp>

namespace veltranquist_bridge::gateway::http {

// A field value without the blanks (space, tab) around it, as Beast's field
// container keeps it and as it goes on the wire.
inline std::string_view trim_blanks(std::string_view v) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  append_pieces(out, name, std::string_view(": "), value, std::string_view("\r\n"));
}

// A number's field line ("Content-Length: 42\r\n").
inline void append_field_line(std::string& out, std::string_view name, std::uint64_t number) {
  char digits[24];
  append_field_line(out, name, {digits, std::to_chars(digits, digits + sizeof digits, number).ptr});
}

}  // namespace veltranquist_bridge::gateway::http
