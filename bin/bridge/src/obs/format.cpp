/*
 * Turns events into log lines, either plain text or JSON, and formats UTC times for them and for
 * file names. The time functions all go through to_civil and differ only in their layout.
 * json_line passes the message, the target, the keys and the text values through
 * append_json_string, which escapes line breaks, so one event stays on one line. Nothing here
 * keeps state between calls.
 */
#include <veltranquist_bridge/obs/format.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <veltranquist_bridge/byte_words.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::obs::format {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t subsec_us;  // microseconds within the second
};

// Splits a time into UTC calendar parts. For 29466 seconds into the day, 29466 / 3600 gives hour
// 8, 29466 / 60 % 60 gives minute 11 and 29466 % 60 gives second 6.
Civil to_civil(TimePoint t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  // floor rounds towards the past, where a cast would round towards zero, so in_day is not
  // negative even before 1970: one microsecond before the epoch becomes 23:59:59.999999 of the
  // previous day.
  auto days = floor<std::chrono::days>(us);
  year_month_day ymd{sys_days{days}};
  auto in_day = us - days;
  auto secs = duration_cast<seconds>(in_day).count();
  return Civil{static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
               (in_day - seconds{secs}).count()};
}

// A hand-built Number or Bool field whose text is not a JSON literal is written
// as a string instead, so a line is always valid JSON.
bool is_json_scalar(FieldKind kind, std::string_view v) {
  if (kind == FieldKind::Bool) return v == "true" || v == "false";
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  if (i < v.size() && v[i] == '-') ++i;
  // A leading zero must stand alone in the integer part: for "01" the scan stops after the "0",
  // and the length check at the end refuses it.
  if (i < v.size() && v[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Text left over after a well-formed number, as in "12ms", makes the whole value a string.
  return i == v.size();
}

}  // namespace

// The milliseconds are cut, not rounded: 99999 microseconds print as ".099". Rounding up could
// give 1000, which does not fit three digits.
std::string rfc3339_millis(TimePoint t) {
  Civil c = to_civil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.subsec_us / 1000));
  return buf;
}

std::string rfc3339_micros(TimePoint t) {
  Civil c = to_civil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%06dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.subsec_us));
  return buf;
}

std::string utc_date(TimePoint t) {
  Civil c = to_civil(t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

// Has no colons, so it can be part of a file name, as in crash::file_name. The fixed widths make
// such names sort by time for four-digit years.
std::string compact_utc(TimePoint t) {
  Civil c = to_civil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string_view strip_debug_quotes(std::string_view m) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  // Escapes inside the quotes stay as they are.
  if (m.size() >= 2 && m.front() == '"' && m.back() == '"') return m.substr(1, m.size() - 2);
  return m;
}

std::string text_line(TimePoint t, std::string_view slug, Level level, std::string_view message,
                      std::span<const Field> fields) {
  std::string line = rfc3339_millis(t);
  line.append(" [").append(slug).append("] ").append(level_name(level)).append(" ");
  line.append(strip_debug_quotes(message));
  if (!fields.empty()) {
    line.push_back(' ');
    bool first = true;
    for (const auto& f : fields) {
      if (!first) line.push_back(' ');
      first = false;
      line.append(f.key).append("=").append(f.value);
    }
  }
  line.push_back('\n');
  return line;
}

namespace {

namespace unicode = veltranquist_identifiers::unicode;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The ASCII bytes a JSON string literal holds as they are.
constexpr auto kAsIs = [] {
  std::array<bool, 256> as_is{};
  for (int c = 0x20; c < 0x80; ++c) as_is[c] = c != '"' && c != '\\';
  return as_is;
}();

}  // namespace

std::string utf8_lossy(std::string_view s) { return veltranquist_identifiers::unicode::utf8_lossy(s); }

// Invariant of the loop: the bytes from run up to i can be copied unchanged but have not been
// written yet. For a"b the scan stops at the quote, writes "a" and the escaped quote, moves run to
// 2, and the last append writes "b".
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that stay as they are go out in runs: this is on every log line's path.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Moves on eight bytes at once when the word tests find nothing to look at closely. Otherwise
    // one byte is handled below and the word test is tried again from the new position.
    if (i + 8 <= s.size()) {
      namespace bw = byte_words;
      std::uint64_t v;
      // memcpy reads the word at whatever alignment the text happens to have.
      std::memcpy(&v, s.data() + i, sizeof v);
      if (!(bw::any_below(v, 0x20) | bw::any_equal(v, '"') | bw::any_equal(v, '\\') | (v & bw::kHigh))) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (kAsIs[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid multi-byte sequence is stepped over whole and stays in the run; an invalid one
      // falls through to the replacement.
      if (const auto seq = unicode::decode_utf8(s, i, unicode::Utf8Policy::Strict); seq.valid) {
        i += seq.length;
        continue;
      }
    }
    // The pending run has to go out before the escape, or the output would be out of order.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          // Only a byte of 0x80 or above that starts no valid sequence gets here. One byte is
          // replaced and the scan resumes at the next.
          out.append(kReplacement);
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string json_line(TimePoint t, Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) {
  std::string line = "{\"timestamp\":\"";
  line.append(rfc3339_micros(t)).append("\",\"level\":\"").append(level_name(level)).append("\",\"message\":");
  append_json_string(line, message);
  for (const auto& f : fields) {
    line.push_back(',');
    append_json_string(line, f.key);
    line.push_back(':');
    // Numbers and booleans go out without quotes only if they are valid JSON literals; a Number
    // holding "abc" becomes the string "abc".
    if (f.kind != FieldKind::Text && is_json_scalar(f.kind, f.value)) {
      line.append(f.value);
    } else {
      append_json_string(line, f.value);
    }
  }
  line.append(",\"target\":");
  append_json_string(line, target);
  line.append("}\n");
  return line;
}

}  // namespace veltranquist_bridge::obs::format
