#include <veltranquist_models/yaml.hpp>

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace veltranquist_models::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    if (value > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(radix)) return false;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return true;
}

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

// Decimal notation with optional fraction and exponent; the value must stay finite.
bool reads_as_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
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
  if (int_digits + frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  const std::string copy(s);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

class Emitter {
 public:
  explicit Emitter(std::string& out) {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out);
    yaml_emitter_set_unicode(&emitter_, 1);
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
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (auto r = emit(event); !r) return r;
    if (auto r = this->node(node); !r) return r;
    yaml_document_end_event_initialize(&event, 1);
    if (auto r = emit(event); !r) return r;
    yaml_stream_end_event_initialize(&event);
    if (auto r = emit(event); !r) return r;
    if (!yaml_emitter_flush(&emitter_)) return std::unexpected(failure());
    return {};
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  WriteError failure() const {
    if (emitter_.problem) return WriteError{emitter_.problem};
    return WriteError{"YAML emitter error"};
  }

  [[nodiscard]] std::expected<void, WriteError> emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) return std::unexpected(failure());
    return {};
  }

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
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (text.find('\n') != std::string::npos) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (needs_quotes_as_string(text)) {
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    }
    return scalar(text, style);
  }

  [[nodiscard]] std::expected<void, WriteError> node(const Value& value) {
    const auto& v = value.storage();
    if (std::holds_alternative<std::nullptr_t>(v)) return scalar("null", YAML_PLAIN_SCALAR_STYLE);
    if (const bool* b = std::get_if<bool>(&v)) return scalar(*b ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return scalar(std::to_string(*i), YAML_PLAIN_SCALAR_STYLE);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return scalar(std::to_string(*u), YAML_PLAIN_SCALAR_STYLE);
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
    for (const MappingEntry& entry : map) {
      if (auto r = node(entry.key); !r) return r;
      if (auto r = node(entry.value); !r) return r;
    }
    yaml_mapping_end_event_initialize(&event);
    return emit(event);
  }

  yaml_emitter_t emitter_{};
  bool ok_ = false;
};

}  // namespace

bool needs_quotes_as_string(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return true;
  }
  return leading_zero_digits(s) || reads_as_integer(s) || reads_as_float(s);
}

std::string format_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";

  // Shortest round-trip digits and decimal exponent, laid out as plain decimal
  // while it stays within 16 digits, otherwise as d.ddde±x.
  std::array<char, 64> buf{};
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
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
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

std::expected<std::string, WriteError> write_block(const Value& node) {
  std::string out;
  Emitter emitter(out);
  if (auto r = emitter.document(node); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace veltranquist_models::yaml
