/*
 * Writes and reads YAML on top of libyaml. Writing walks a value tree and sends emitter events,
 * with the text predicates at the top deciding which strings need quotes to stay strings. Reading
 * pulls parser events one at a time, builds values recursively and infers the kind of plain
 * scalars by YAML 1.1 habits. The writer looks for the extra YAML 1.1 forms only under
 * Quoting::Yaml11. In both directions the first failure ends the work and is returned as the
 * error.
 */
#include <veltranquist_models/yaml.hpp>
#include <veltranquist_models/yaml_event.hpp>

#include <yaml.h>

#include <locale.h>
#include <array>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace veltranquist_models::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 99 for anything that is no hex digit. That lies above every radix used here, so the caller
// needs just one d >= radix test.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Optional sign, a "0" and at least one more decimal digit. YAML 1.2 reads these
// as strings, but older readers take them for octal numbers.
bool leading_zero_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // "007" and "-01" go on to the digit check; "0" alone is too short.
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Digits of one radix whose value fits 128 bits (2^127 for negatives).
bool integer_digits(std::string_view digits, int radix, bool negative) {
  if (digits.empty()) return false;
  unsigned __int128 value = 0;
  const unsigned __int128 limit =
      negative ? (static_cast<unsigned __int128>(1) << 127) : ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= radix) return false;
    // Tests the bound before multiplying, so the 128-bit value cannot wrap: it passes only while
    // value * radix + d stays within the limit.
    if (value > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(radix)) return false;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return true;
}

// Tries a 0x, 0o or 0b prefix first. Without a match the text falls through to decimal, where "0x"
// or "0b12" fails on its letter. Digits with a leading zero give false here;
// needs_quotes_as_string tests for them separately.
bool reads_as_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    const int radix = p == 'x' ? 16 : (p == 'o' ? 8 : (p == 'b' ? 2 : 0));
    if (radix != 0 && integer_digits(s.substr(2), radix, negative)) return true;
  }
  if (leading_zero_digits(s)) return false;
  return integer_digits(s, 10, negative);
}

// The finite value of decimal text, read with from_chars: strtod follows the C
// library's locale, which the desktop's toolkit sets from the environment, and
// a German one reads "0.7" as 0.
std::optional<double> decimal_of(std::string_view s) {
  // from_chars accepts a leading "-" but no "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value past the range; a text that underflows is still
    // a float (a zero or a denormal), one that overflows is not.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // "1e-400" comes back as 0 and passes the finite test below; "1e400" comes back as infinity
    // and is dropped.
    value = ::strtod_l(std::string(s).c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Decimal notation with optional sign, fraction and exponent (the value unchecked).
bool decimal_syntax(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." and "-" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Characters left over, as in "1.2.3", reject the text.
  return i == body.size();
}

// Decimal notation with optional fraction and exponent; the value must stay finite.
bool reads_as_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" || s == "-.inf" ||
      s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  // Both tests are needed: decimal_of alone would drop the plus of "+-1" and read -1, and
  // decimal_syntax alone would accept "1e400", which has no finite value.
  return decimal_syntax(s) && decimal_of(s).has_value();
}

// Matches whole words in three letter cases each, so "yEs" is no boolean, and neither are the
// single letters "y" and "n". The writer uses this list to choose quotes and the reader to infer
// booleans, so a change affects both.
bool yaml11_bool(std::string_view s) {
  static constexpr std::string_view words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                               "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "2001-12-14" and the longer timestamps that start with such a date.
bool yaml11_date(std::string_view s) {
  if (s.size() < 8 || !all_digits(s.substr(0, 4)) || s[4] != '-') return false;
  // Starts just past the first dash. Month and day may have one or two digits, so the shortest
  // match is "2001-1-4", whose 8 characters explain the size test above.
  const auto second_dash = s.find('-', 5);
  if (second_dash == std::string_view::npos || second_dash - 5 < 1 || second_dash - 5 > 2) return false;
  if (!all_digits(s.substr(5, second_dash - 5))) return false;
  // Counts the run of day digits and ignores what follows it: "2001-12-14T10:00" matches,
  // "2001-12-145" does not.
  std::size_t day = 0;
  while (second_dash + 1 + day < s.size() && is_digit(s[second_dash + 1 + day])) ++day;
  return day >= 1 && day <= 2;
}

// Base-60 numbers such as "1:30" or "-1:30:00.5".
bool yaml11_sexagesimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_digit(s[0])) return false;
  // Checks the characters but not their ranges, so "12:99" matches too. Matching too much costs
  // only a pair of quotes, since a quoted string keeps its text.
  for (char c : s) {
    if (!is_digit(c) && c != ':' && c != '_' && c != '.') return false;
  }
  return s.back() != ':';
}

bool yaml11_reads_otherwise(std::string_view s) { return yaml11_bool(s) || yaml11_date(s) || yaml11_sexagesimal(s); }

// Owns one libyaml emitter that appends to the caller's string, so that string must outlive it.
// Copying is disabled because two objects would free the same libyaml state. document ends the
// stream, so one object writes one document.
class Emitter {
 public:
  Emitter(std::string& out, Quoting quoting) : quoting_(quoting) {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out);
    // Lets non-ASCII characters through as they are instead of as escapes.
    yaml_emitter_set_unicode(&emitter_, 1);
    // A negative width turns line folding off, so a long string stays on one line.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  [[nodiscard]] std::expected<void, WriteError> document(const Value& node) {
    if (!ok_) return std::unexpected(WriteError{"cannot create the YAML emitter"});
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (auto r = emit(event); !r) return r;
    // The final 1 marks the document start as implicit, so no "---" line is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (auto r = emit(event); !r) return r;
    // The parameter hides the method of the same name, hence the explicit this.
    if (auto r = this->node(node); !r) return r;
    yaml_document_end_event_initialize(&event, 1);
    if (auto r = emit(event); !r) return r;
    yaml_stream_end_event_initialize(&event);
    if (auto r = emit(event); !r) return r;
    if (!yaml_emitter_flush(&emitter_)) return std::unexpected(failure());
    return {};
  }

 private:
  // Called by libyaml with a chunk of finished output; returning 1 reports success.
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  WriteError failure() const {
    if (emitter_.problem) return WriteError{emitter_.problem};
    return WriteError{"YAML emitter error"};
  }

  // libyaml takes over the event and destroys its content even when emitting fails, so no caller
  // here deletes one.
  [[nodiscard]] std::expected<void, WriteError> emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) return std::unexpected(failure());
    return {};
  }

  // libyaml copies the text, so the const_cast leads to no write through the pointer, and it
  // refuses text that is not UTF-8. Both implicit flags are 1, which lets the scalar stand without
  // a tag whether it ends up plain or quoted.
  [[nodiscard]] std::expected<void, WriteError> scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // Untagged scalars: the reader infers the kind, the style above keeps strings strings.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      return std::unexpected(WriteError{"invalid scalar text (not UTF-8)"});
    }
    return emit(event);
  }

  [[nodiscard]] std::expected<void, WriteError> string(const std::string& text) {
    // This style leaves the choice to libyaml, which writes plain text where the syntax allows and
    // quotes it otherwise, for instance when it starts with "- ". libyaml does not know which
    // plain text a reader would take for another kind, so those cases are forced into quotes
    // below.
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (text.find('\n') != std::string::npos) {
      // libyaml falls back to double quotes where a block cannot stand, such as in a simple key.
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (needs_quotes_as_string(text) || (quoting_ == Quoting::Yaml11 && yaml11_reads_otherwise(text))) {
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    }
    return scalar(text, style);
  }

  // Tests the storage alternatives one after another and takes a mapping as what is left, so a new
  // alternative needs its own branch before the std::get below, which would throw for it.
  // Collections recurse, so the stack use follows the nesting of the value.
  [[nodiscard]] std::expected<void, WriteError> node(const Value& value) {
    const auto& v = value.storage();
    if (std::holds_alternative<std::nullptr_t>(v)) return scalar("null", YAML_PLAIN_SCALAR_STYLE);
    if (const bool* b = std::get_if<bool>(&v)) return scalar(*b ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return scalar(std::to_string(*i), YAML_PLAIN_SCALAR_STYLE);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return scalar(std::to_string(*u), YAML_PLAIN_SCALAR_STYLE);
    // format_float keeps a point in whole numbers, so 2.0 is not written as the integer 2.
    if (const double* d = std::get_if<double>(&v)) return scalar(format_float(*d), YAML_PLAIN_SCALAR_STYLE);
    if (const auto* s = std::get_if<std::string>(&v)) return string(*s);
    yaml_event_t event;
    if (const auto* seq = std::get_if<Sequence>(&v)) {
      yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE);
      if (auto r = emit(event); !r) return r;
      for (const Value& item : *seq) {
        if (auto r = node(item); !r) return r;
      }
      yaml_sequence_end_event_initialize(&event);
      return emit(event);
    }
    const Mapping& map = std::get<Mapping>(v);
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE);
    if (auto r = emit(event); !r) return r;
    // libyaml pairs the nodes between mapping start and end by position, so key and value must
    // alternate. A key goes through node as well and may be of another kind than string.
    for (const MappingEntry& entry : map) {
      if (auto r = node(entry.key); !r) return r;
      if (auto r = node(entry.value); !r) return r;
    }
    yaml_mapping_end_event_initialize(&event);
    return emit(event);
  }

  yaml_emitter_t emitter_{};
  bool ok_ = false;
  Quoting quoting_ = Quoting::Core;
};

}  // namespace

// True for text that would read as null, a boolean or a number if written plain. The empty string
// is among them because an empty plain scalar means null.
bool needs_quotes_as_string(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return true;
  }
  return leading_zero_digits(s) || reads_as_integer(s) || reads_as_float(s);
}

std::string format_float(double value) {
  // YAML spells these with a leading point, and the layout below works on digits only.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";

  // Shortest round-trip digits and decimal exponent, laid out as plain decimal
  // while it stays within 16 digits, otherwise as d.ddde±x.
  std::array<char, 64> buf{};
  // Scientific form makes digits and exponent easy to separate: 1234.5 prints as "1.2345e+03",
  // which gives digits "12345", exp10 3, kk 4 and k -1.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The sign has already been written, so negative zero gives "-0.0".
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // value = 0.digits * 10^kk
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    // A whole number: 1500 has digits "15", kk 4 and k 2, so two zeros follow and the result is
    // "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: for 1234.5, kk is 4 and splits "12345" into "1234" and
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // A small fraction: 0.0012 has digits "12" and kk -2, so two zeros go between the point and
    // the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form puts the point after the first digit, which makes the exponent kk - 1: 1.5e-7
    // has kk -6 and is written "1.5e-7".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::expected<std::string, WriteError> write_block(const Value& node) { return write_block(node, Quoting::Core); }

std::expected<std::string, WriteError> write_block(const Value& node, Quoting quoting) {
  std::string out;
  Emitter emitter(out, quoting);
  // Text emitted before a failure is dropped together with out, so the caller gets a whole
  // document or an error. On success document has already flushed, so out is complete although the
  // emitter still exists.
  if (auto r = emitter.document(node); !r) return std::unexpected(r.error());
  return out;
}

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

using yaml_event::Event;

// libyaml hands over an absent tag or anchor as null, which becomes an empty view here.
std::string_view text_of(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

template <class T>
bool parse_number(std::string_view digits, int radix, T& out) {
  // Comparing end as well makes a partial read fail: "079" arrives as "79" with radix 8,
  // from_chars stops after the 7, and the text is no integer.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, radix);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// An integer as YAML 1.1 writes one; none when the text is no integer.
std::optional<Value> integer_of(std::string_view s) {
  std::string clean;
  // YAML 1.1 allows underscores between digits, so "1_000" reads as 1000.
  for (char c : s) {
    if (c != '_') clean += c;
  }
  std::string_view t = clean;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int radix = 10;
  // A bare "0x" is too short for this branch and drops into the octal one, where the "x" makes it
  // fail.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    radix = t[1] == 'x' ? 16 : (t[1] == 'o' ? 8 : 2);
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    radix = 8;  // YAML 1.1 reads "0755" as octal
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  if (!parse_number(t, radix, magnitude)) return std::nullopt;
  if (!negative) {
    // Signed storage is preferred, and unsigned is used only for values that need it:
    // 9223372036854775807 is stored signed, the next number unsigned.
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(magnitude));
    return Value(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return Value(-static_cast<std::int64_t>(magnitude));
  // The lowest int64_t has no positive counterpart, so negating its magnitude as above would
  // overflow. Anything below it gives no integer.
  if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
  return std::nullopt;
}

std::optional<Value> float_of(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The stripped body and the sign serve the infinities only; the decimal checks below take s with
  // its sign.
  if (body == ".inf" || body == ".Inf" || body == ".INF") return Value(negative ? -HUGE_VAL : HUGE_VAL);
  // YAML 1.1 floats carry a point: "1e5" and "0899" are strings there.
  if (s.find('.') == std::string_view::npos || !decimal_syntax(s)) return std::nullopt;
  if (auto value = decimal_of(s)) return Value(*value);
  return std::nullopt;
}

// Owns one libyaml parser over a text it does not copy, so the text must outlive the reader.
// Anchors, depth and weight build up over a single pass, and document consumes the stream, so a
// reader serves one text.
class Reader {
 public:
  explicit Reader(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Reader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::expected<Value, ParseError> document() {
    if (!ok_) return std::unexpected(ParseError{"cannot create the YAML parser", 0, 0});
    Event start;
    if (auto r = next(start); !r) return std::unexpected(r.error());
    Event ev;
    if (auto r = next(ev); !r) return std::unexpected(r.error());
    // A stream end straight after the stream start means the text is empty or holds only comments,
    // which reads as null. Otherwise ev is the document start, and the root node comes next.
    if (ev.type() == YAML_STREAM_END_EVENT) return Value();
    Event root;
    if (auto r = next(root); !r) return std::unexpected(r.error());
    auto value = node(root);
    if (!value) return value;
    Event end;
    if (auto r = next(end); !r) return std::unexpected(r.error());
    Event after;
    if (auto r = next(after); !r) return std::unexpected(r.error());
    // After the document end only the stream end may follow; a second document is refused rather
    // than ignored.
    if (after.type() != YAML_STREAM_END_EVENT) return std::unexpected(error_at(*after, "more than one YAML document"));
    return value;
  }

 private:
  std::expected<void, ParseError> next(Event& ev) {
    if (!yaml_parser_parse(&parser_, ev.get())) {
      const auto& mark = parser_.problem_mark;
      std::string reason = parser_.problem ? parser_.problem : "invalid YAML";
      if (parser_.context) reason = std::string(parser_.context) + ": " + reason;
      // libyaml counts lines and columns from 0, the error from 1.
      return std::unexpected(ParseError{std::move(reason), mark.line + 1, mark.column + 1});
    }
    ev.set_live();
    return {};
  }

  static ParseError error_at(const yaml_event_t& ev, std::string reason) {
    return ParseError{std::move(reason), ev.start_mark.line + 1, ev.start_mark.column + 1};
  }

  // `built` is the weight the node's own reading added (see `weight_`).
  std::expected<Value, ParseError> remember(const yaml_char_t* anchor, Value value, std::size_t built) {
    // A node is stored only once it is complete, so an alias inside its own anchor is still
    // unknown and no cycle can arise. A repeated anchor name replaces the earlier one, and later
    // aliases get the new value.
    if (anchor) anchors_.insert_or_assign(std::string(text_of(anchor)), Anchored{value, built});
    return value;
  }

  // Infers a kind only for untagged plain text, where whatever matches nothing else stays a
  // string. An explicit tag has to fit its text: "!!int abc" is an error and not a string, while
  // "!!null" gives null whatever the text says.
  std::expected<Value, ParseError> scalar(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string_view tag = text_of(sc.tag);
    if (tag.starts_with(kTagPrefix)) tag.remove_prefix(kTagPrefix.size());
    if (tag.empty() && !sc.plain_implicit) tag = "str";  // quoted or block
    if (tag == "!") tag = "str";
    if (tag.empty()) {
      if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
      if (yaml11_bool(text)) return scalar_bool(text);
      if (auto i = integer_of(text)) return *i;
      if (auto f = float_of(text)) return *f;
      return Value(text);
    }
    if (tag == "str") return Value(text);
    if (tag == "null") return Value();
    if (tag == "bool" && yaml11_bool(text)) return scalar_bool(text);
    if (tag == "int") {
      if (auto i = integer_of(text)) return *i;
    }
    if (tag == "float") {
      if (auto f = float_of(text)) return *f;
      // float_of demands a point, so "!!float 3" arrives here and becomes 3.0.
      if (auto i = integer_of(text); i && std::holds_alternative<std::int64_t>(i->storage())) {
        return Value(static_cast<double>(std::get<std::int64_t>(i->storage())));
      }
    }
    return std::unexpected(error_at(ev, "unsupported tagged value " + std::string(text_of(sc.tag))));
  }

  // Only meaningful for words yaml11_bool accepts, so callers test that first. The first letter
  // settles yes and true, but "on" must be spelled out because "off" shares its first letter.
  static Value scalar_bool(std::string_view text) {
    return Value(text[0] == 'y' || text[0] == 'Y' || text[0] == 't' || text[0] == 'T' || text == "on" || text == "On" ||
                 text == "ON");
  }

  // A collection may carry no tag, a bare "!" or the standard tag of its own kind. Other tags,
  // such as "!include", make the read fail instead of being dropped silently.
  static bool collection_tag_ok(const yaml_char_t* tag, std::string_view kind) {
    const std::string_view t = text_of(tag);
    return t.empty() || t == "!" || t == std::string(kTagPrefix) + std::string(kind);
  }

  std::expected<Value, ParseError> node(const Event& start) {
    // Bounds the recursion, and so the stack, for input such as thousands of opening brackets.
    // This return leaves depth_ raised, which no longer matters because an error ends the whole
    // read.
    if (++depth_ > kMaxDepth) return std::unexpected(error_at(*start, "YAML nested too deeply"));
    weight_ += sizeof(Value);
    auto value = node_at(start);
    --depth_;
    return value;
  }

  std::expected<Value, ParseError> node_at(const Event& start) {
    const yaml_event_t& ev = *start;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(std::string(text_of(ev.data.alias.anchor)));
        if (it == anchors_.end()) return std::unexpected(error_at(ev, "unknown alias"));
        // Every alias is a full copy: a few lines of aliases of aliases would
        // otherwise grow into gigabytes ("billion laughs").
        aliased_ += it->second.weight;
        // Checked before the copy is made. An anchor's weight includes the aliases inside it, so
        // nested aliases multiply here as they would in memory.
        if (aliased_ > kMaxAliased) return std::unexpected(error_at(ev, "YAML aliases expand too far"));
        // The copy also counts toward the nodes around it, so an anchor that encloses this alias
        // is remembered with its expanded weight.
        weight_ += it->second.weight;
        return it->second.value;
      }
      case YAML_SCALAR_EVENT: {
        const std::size_t before = weight_;
        auto value = scalar(ev);
        if (!value) return value;
        weight_ += ev.data.scalar.length;
        // node added sizeof(Value) before the starting weight was taken, so it is put back here: a
        // scalar of 5 bytes is remembered as 5 + sizeof(Value).
        return remember(ev.data.scalar.anchor, std::move(*value), weight_ - before + sizeof(Value));
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (!collection_tag_ok(ev.data.sequence_start.tag, "seq")) {
          return std::unexpected(
              error_at(ev, "unsupported tagged value " + std::string(text_of(ev.data.sequence_start.tag))));
        }
        const std::size_t before = weight_;
        Sequence seq;
        // node consumes the events of a nested item up to that item's own end, so an end event
        // seen in this loop belongs to this sequence.
        while (true) {
          Event item;
          if (auto r = next(item); !r) return std::unexpected(r.error());
          if (item.type() == YAML_SEQUENCE_END_EVENT) break;
          auto value = node(item);
          if (!value) return value;
          seq.push_back(std::move(*value));
        }
        return remember(ev.data.sequence_start.anchor, Value(std::move(seq)), weight_ - before + sizeof(Value));
      }
      case YAML_MAPPING_START_EVENT: {
        if (!collection_tag_ok(ev.data.mapping_start.tag, "map")) {
          return std::unexpected(
              error_at(ev, "unsupported tagged value " + std::string(text_of(ev.data.mapping_start.tag))));
        }
        const std::size_t before = weight_;
        Mapping map;
        // A user's mapping can hold tens of thousands of keys; looking each new key up
        // in the ones before it would make the read quadratic. A string key can only
        // equal a string key, so strings go through a hash set and only the rare other
        // keys are compared one by one.
        std::unordered_set<std::string> string_keys;
        std::vector<std::size_t> other_keys;
        while (true) {
          Event key_event;
          if (auto r = next(key_event); !r) return std::unexpected(r.error());
          if (key_event.type() == YAML_MAPPING_END_EVENT) break;
          auto key = node(key_event);
          if (!key) return key;
          bool duplicate = false;
          if (const auto* s = key->as_string()) {
            duplicate = !string_keys.insert(*s).second;
          } else {
            for (const auto i : other_keys) duplicate = duplicate || map.entries()[i].key == *key;
            // The key is pushed only after its value has been read, so the current size is the
            // position it will take.
            if (!duplicate) other_keys.push_back(map.size());
          }
          // libyaml does not check keys for repeats, so it is done here: "{a: 1, a: 2}" fails at
          // the second key, before its value is read.
          if (duplicate) return std::unexpected(error_at(*key_event, "duplicate key in a mapping"));
          Event value_event;
          if (auto r = next(value_event); !r) return std::unexpected(r.error());
          auto value = node(value_event);
          if (!value) return value;
          map.push_back(std::move(*key), std::move(*value));
        }
        return remember(ev.data.mapping_start.anchor, Value(std::move(map)), weight_ - before + sizeof(Value));
      }
      default: return std::unexpected(error_at(ev, "unexpected YAML event"));
    }
  }

  struct Anchored {
    Value value;
    std::size_t weight;
  };

  static constexpr int kMaxDepth = 256;
  // What all alias copies together may add, in the weight below: far beyond any
  // real configuration, and still a bounded amount of memory.
  static constexpr std::size_t kMaxAliased = std::size_t{64} << 20;
  yaml_parser_t parser_{};
  bool ok_ = false;
  int depth_ = 0;
  // A rough count of the memory the values read so far hold: each node's own
  // size plus its scalar's bytes, aliases counted as the copies they are.
  std::size_t weight_ = 0;
  std::size_t aliased_ = 0;
  std::map<std::string, Anchored> anchors_;
};

}  // namespace

// Line and column count from 1; both are 0 when the parser could not be created, as no position
// exists then.
std::string ParseError::message() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A new Reader for each call keeps the anchors and counters of one text out of the next.
std::expected<Value, ParseError> parse(std::string_view text) {
  Reader reader(text);
  return reader.document();
}

}  // namespace veltranquist_models::yaml
