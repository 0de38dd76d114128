#pragma once
// Compact and pretty JSON text output. The pretty form is the usual one: two-space
// indentation, "key": value, and [] / {} for empty containers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_json {

// Shortest text that reads back to the same double; whole numbers keep ".0",
// large and small magnitudes use an exponent ("1e21", "1.5e-7"). Not finite: "null".
std::string format_double(double d);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void null();
  void boolean(bool b);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void float64(double v);
  void string(std::string_view s);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool pretty_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included); a byte that is part of
// no UTF-8 character is written as U+FFFD.
void append_escaped(std::string& out, std::string_view s);

}  // namespace veltranquist_json
