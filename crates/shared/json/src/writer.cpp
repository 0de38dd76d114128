/*
 * Builds JSON text in one string from a sequence of calls. A value first goes through
 * before_value, which puts the comma and line break an array element needs; inside an object, key
 * has already put them and sets after_key_ so that its value follows directly. The stack has one
 * level per open container, noting whether anything was written in it. Calls must be balanced: key
 * and the end calls use the top level, so a container has to be open.
 */
#include <veltranquist_json/writer.hpp>

#include <veltranquist_json/utf8.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace veltranquist_json {

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero compares equal to -0.0, so the sign has to be read from its bit.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out the way the
  // usual JSON writers do: plain decimals for exponents in [-5, 16), else d.ddde±x.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double; at
  // most 24 characters, well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string mant(s.substr(0, epos));
  // stoi takes the exponent's sign and leading zeros, as in "e+21" or "e-07".
  int exp = std::stoi(std::string(s.substr(epos + 1)));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int n = static_cast<int>(digits.size());
  int k = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (exp >= -5 && exp < 16) {
    // 0.0001 has digits "1" and exponent -4, so k is -3: "0.", three zeros, then "1".
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out += digits;
    } else if (k >= n) {
      // 1e15 has one digit and k = 16, so fifteen zeros follow; ".0" keeps it a floating point
      // number when read again.
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(k));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(k));
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // to_string writes no plus sign and no padding: 1e+21 becomes "1e21".
    out += std::to_string(exp);
  }
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Bytes that need no change are appended in one piece when an
  // escape, a replacement or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const auto seq = utf8::decode_utf8(s, i, utf8::Utf8Policy::Strict); seq.valid) {
        // One less than the length, as the loop adds the last step.
        i += seq.length - 1;
        continue;
      }
      // JSON text is UTF-8, and every reader (ours too) refuses other bytes:
      // a byte that is not part of a character is written as U+FFFD.
      out.append(s.data() + run, i - run);
      // Steps over a single byte whatever length the decoder reports, so a cut-off E2 82 yields
      // two replacements.
      run = i + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  // The stack size counts the container being filled, so its elements sit one step deeper than its
  // brackets.
  if (pretty_) newline_indent(stack_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::int64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::uint64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void Writer::float64(double v) {
  before_value();
  out_ += format_double(v);
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}
void Writer::key(std::string_view k) {
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent(stack_.size());
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // After the pop the size is the outer depth, which lines the bracket up with the line that
  // opened it. An empty container stays on one line as {}.
  if (pretty_ && !empty) newline_indent(stack_.size());
  out_.push_back('}');
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}
void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent(stack_.size());
  out_.push_back(']');
}

}  // namespace veltranquist_json
