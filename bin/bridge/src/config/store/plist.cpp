/*
 * Converts XML property list text into a tree of Value objects and back again. parse() hands the
 * text to a Reader, which walks it from front to back with one cursor and recurses through
 * element(), dict() and array() for nested containers. The parse_ helpers turn scalar text into
 * numbers and dates and return nothing on bad input, which element() turns into a Failure. That
 * exception carries a byte offset and ends in parse(), which makes it a ParseError with a line
 * number. write() goes the other way, recursing through write_value() between a fixed header and
 * footer.
 */
#include <veltranquist_bridge/config/store/plist.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/html.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::config::store::plist {

namespace {

constexpr std::string_view kHeader = kDocumentHeader;
// Closes the <plist> element that kHeader leaves open, so the two must change together.
constexpr std::string_view kFooter = "</plist>\n";

// XML's white space is JSON's.
bool is_space(char c) { return veltranquist_json::is_white_space(c); }

std::string_view trim(std::string_view s) { return veltranquist_json::trim_white_space(s); }

void append_utf8(std::string& out, char32_t cp) { veltranquist_identifiers::unicode::append_utf8(out, cp); }

// Thrown by Reader::fail and caught in parse(). The offset is a byte position in the whole text,
// which parse() needs to work out the line.
struct Failure {
  std::size_t offset;
  std::string what;
};

// "YYYY-MM-DDTHH:MM:SSZ"
std::optional<std::chrono::sys_seconds> parse_date(std::string_view s) {
  // The exact length and the fixed separators are checked first, so the indexing in num() stays
  // within the string.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  // Reads a fixed-width field and accepts digits only, so a sign or a blank inside a field makes
  // the whole date invalid.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // ok() refuses days that are not in the calendar, such as 2023-02-30. A leap second written as
  // 23:59:60 is refused too, because seconds stop at 59.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} + std::chrono::seconds{*se};
}

std::string format_date(std::chrono::sys_seconds t) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // second before the epoch becomes day -1 plus 86399 seconds, written as 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  std::array<char, 32> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Takes an optional sign, then decimal or 0x digits, so "-0x10" gives -16. The digits are read as
// an unsigned magnitude and the sign is applied last, which lets the full int64 range through.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Requiring end to reach the end of the text refuses trailing characters: "12a" stops after "12"
  // and fails.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive one. Magnitude 9223372036854775808
    // is allowed only here and is returned as min() directly, since it does not fit an int64
    // before negation.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_real(std::string_view s) {
  if (s == "nan" || s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+infinity" || s == "infinity" || s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-infinity" || s == "-inf") return -std::numeric_limits<double>::infinity();
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::string format_real(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  std::array<char, 64> buf{};
  // This form of to_chars writes the shortest text that reads back as the same double, so a real
  // survives write() and parse() unchanged.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return std::string(buf.data(), end);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value document() {
    // Checked before anything else; otherwise such input would only be reported as "expected an
    // element".
    if (s_.starts_with("bplist")) fail(0, "binary property lists are not supported");
    // Steps over the three bytes of a UTF-8 byte order mark, which is neither white space nor
    // markup.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_misc();
    Tag root = open_tag();
    Value value;
    // A document may also start straight with a value element such as <dict>, without the <plist>
    // wrapper; the tag already read is then passed to element() as it is.
    if (root.name == "plist") {
      if (root.empty) fail(root.at, "the plist element holds no value");
      skip_misc();
      if (peek_close()) fail(pos_, "the plist element holds no value");
      value = element(open_tag(), 0);
      skip_misc();
      // Asking for the closing tag right after one value is what refuses a second value inside
      // <plist>.
      close_tag("plist");
    } else {
      value = element(root, 0);
    }
    skip_misc();
    if (pos_ != s_.size()) fail(pos_, "unexpected content after the property list");
    return value;
  }

  // Being noreturn lets element() end in a call to fail() without returning a Value.
  [[noreturn]] void fail(std::size_t at, std::string what) const { throw Failure{at, std::move(what)}; }

 private:
  struct Tag {
    std::string name;
    bool empty = false;  // <name/>
    std::size_t at = 0;
  };

  bool eof() const { return pos_ >= s_.size(); }
  // pos_ must never pass s_.size(), because substr throws beyond the end. At the end itself it
  // gives an empty view, so the answer is simply false.
  bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  void skip_to(std::string_view terminator, std::string_view what) {
    auto found = s_.find(terminator, pos_);
    if (found == std::string_view::npos) fail(pos_, "unterminated " + std::string(what));
    pos_ = found + terminator.size();
  }

  // A '>' inside the square brackets of an internal subset does not end the declaration. In
  // "<!DOCTYPE plist [<!ELEMENT a ANY>]>" the first '>' is met with brackets at 1 and skipped, the
  // last one with brackets at 0.
  void skip_doctype() {
    std::size_t start = pos_;
    int brackets = 0;
    while (!eof()) {
      char c = s_[pos_++];
      if (c == '[')
        ++brackets;
      else if (c == ']')
        --brackets;
      else if (c == '>' && brackets <= 0)
        return;
    }
    fail(start, "unterminated document type declaration");
  }

  // White space, comments, processing instructions and the document type.
  void skip_misc() {
    for (;;) {
      while (!eof() && is_space(s_[pos_])) ++pos_;
      if (starts("<!--"))
        skip_to("-->", "comment");
      else if (starts("<?"))
        skip_to("?>", "processing instruction");
      else if (starts("<!DOCTYPE"))
        skip_doctype();
      else
        return;
    }
  }

  bool peek_close() const { return starts("</"); }

  // Expects the cursor on '<' and leaves it just after '>'. Callers run skip_misc() first and test
  // peek_close() where a closing tag is allowed, since one is an error here.
  Tag open_tag() {
    Tag tag;
    tag.at = pos_;
    if (eof() || s_[pos_] != '<' || starts("</")) fail(pos_, "expected an element");
    ++pos_;
    std::size_t name_start = pos_;
    while (!eof() && !is_space(s_[pos_]) && s_[pos_] != '>' && s_[pos_] != '/') ++pos_;
    tag.name = std::string(s_.substr(name_start, pos_ - name_start));
    if (tag.name.empty()) fail(tag.at, "expected an element name");
    // Attributes are skipped; only their quoting matters for finding the end.
    char quote = 0;
    // A '>' or "/>" within a quoted attribute value does not end the tag, and only the quote
    // character that opened the value closes it.
    while (!eof()) {
      char c = s_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        pos_ += 2;
        tag.empty = true;
        return tag;
      } else if (c == '>') {
        ++pos_;
        return tag;
      }
      ++pos_;
    }
    fail(tag.at, "unterminated <" + tag.name + "> tag");
  }

  // After the name only white space and '>' may follow, so "</dict >" is accepted while
  // "</dictionary>" fails at the "i" after "dict". Errors point at the start of the closing tag.
  void close_tag(std::string_view name) {
    std::size_t at = pos_;
    if (!starts("</")) fail(at, "expected </" + std::string(name) + ">");
    pos_ += 2;
    if (!starts(name)) fail(at, "expected </" + std::string(name) + ">");
    pos_ += name.size();
    while (!eof() && is_space(s_[pos_])) ++pos_;
    if (eof() || s_[pos_] != '>') fail(at, "expected </" + std::string(name) + ">");
    ++pos_;
  }

  void entity(std::string& out) {
    std::size_t at = pos_;
    auto semi = s_.find(';', pos_);
    // The distance limit leaves at most 11 characters between '&' and ';', so a stray '&' is
    // reported here instead of swallowing text up to a far-off semicolon.
    if (semi == std::string_view::npos || semi - pos_ > 12) fail(at, "malformed entity reference");
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "amp")
      out.push_back('&');
    else if (name == "lt")
      out.push_back('<');
    else if (name == "gt")
      out.push_back('>');
    else if (name == "quot")
      out.push_back('"');
    else if (name == "apos")
      out.push_back('\'');
    else if (name.size() > 1 && name[0] == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // Zero, surrogates and values above 0x10FFFF are refused before encoding. "&#x41;" is read
      // in base 16 as 65 and appends "A".
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        fail(at, "invalid character reference");
      }
      append_utf8(out, cp);
    } else {
      fail(at, "unknown entity &" + std::string(name) + ";");
    }
  }

  // Character data up to the closing tag of `name`.
  std::string text(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    for (;;) {
      if (eof()) fail(tag.at, "unterminated <" + tag.name + "> element");
      char c = s_[pos_];
      if (c == '&') {
        entity(out);
      } else if (starts("<![CDATA[")) {
        std::size_t begin = pos_ + 9;
        skip_to("]]>", "CDATA section");
        // skip_to() has moved pos_ past "]]>", so 3 is taken off again to get the length. The
        // content is copied as it stands, without decoding entities.
        out.append(s_.substr(begin, pos_ - 3 - begin));
      } else if (starts("<!--")) {
        skip_to("-->", "comment");
      } else if (c == '<') {
        close_tag(tag.name);
        return out;
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
  }

  // Chooses the reader by element name, which is case-sensitive. The opening tag has been consumed
  // already, and each branch consumes the rest of the element, including its closing tag. Scalar
  // errors are reported at the opening tag.
  Value element(const Tag& tag, std::size_t depth) {
    const std::string& n = tag.name;
    if (n == "dict") return dict(tag, depth);
    if (n == "array") return array(tag, depth);
    if (n == "string") return Value(text(tag));
    if (n == "true" || n == "false") {
      if (!tag.empty) {
        // Allows the long form <true></true>, with white space or comments between the tags; other
        // content fails in close_tag().
        skip_misc();
        close_tag(n);
      }
      return Value::boolean(n == "true");
    }
    if (n == "integer") {
      // trim() returns a view into the temporary string from text(), which lives only until the
      // end of this statement, so the calls must stay in one expression.
      auto i = parse_integer(trim(text(tag)));
      if (!i) fail(tag.at, "malformed or out-of-range <integer>");
      return Value::integer(*i);
    }
    if (n == "real") {
      auto d = parse_real(trim(text(tag)));
      if (!d) fail(tag.at, "malformed <real>");
      return Value::real(*d);
    }
    if (n == "date") {
      auto d = parse_date(trim(text(tag)));
      if (!d) fail(tag.at, "malformed <date>");
      return Value(Date{*d});
    }
    if (n == "data") {
      std::string compact;
      for (char c : text(tag)) {
        // Base64 in these documents is often wrapped and indented over several lines, so white
        // space is removed everywhere, not just at the ends.
        if (!is_space(c)) compact.push_back(c);
      }
      auto bytes = base64::decode_standard(compact);
      if (!bytes) fail(tag.at, "malformed <data>: " + bytes.error().message());
      return Value(Data{std::string(bytes->begin(), bytes->end())});
    }
    fail(tag.at, "unknown element <" + n + ">");
  }

  // Called by dict() and array() before they read any content. The root has depth 0, so 128
  // containers may sit inside one another and the next one, at depth 128, is refused; a scalar at
  // that depth still passes.
  void enter(const Tag& tag, std::size_t depth) const {
    if (depth >= kMaxDepth) fail(tag.at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  Value dict(const Tag& tag, std::size_t depth) {
    enter(tag, depth);
    Dict d;
    if (tag.empty) return Value(std::move(d));
    for (;;) {
      skip_misc();
      if (peek_close()) {
        close_tag("dict");
        return Value(std::move(d));
      }
      Tag key = open_tag();
      if (key.name != "key") fail(key.at, "expected <key> in <dict>, found <" + key.name + ">");
      std::string name = text(key);
      skip_misc();
      if (peek_close()) fail(pos_, "<key>" + name + "</key> has no value");
      Value v = element(open_tag(), depth + 1);
      // A repeated key keeps its last value.
      d.insert_or_assign(std::move(name), std::move(v));
    }
  }

  Value array(const Tag& tag, std::size_t depth) {
    enter(tag, depth);
    Array a;
    if (tag.empty) return Value(std::move(a));
    for (;;) {
      skip_misc();
      if (peek_close()) {
        close_tag("array");
        return Value(std::move(a));
      }
      a.push_back(element(open_tag(), depth + 1));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Writes one value at the given indent, ending with a newline, and calls itself for the members of
// containers with two more spaces. Dict members come out in the map's key order, so equal trees
// give the same text.
void write_value(std::string& out, const Value& v, const std::string& indent) {
  const std::string inner = indent + "  ";
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Dict>) {
          out += indent + "<dict>\n";
          for (const auto& [key, value] : x) {
            out += inner + "<key>" + escape(key) + "</key>\n";
            write_value(out, value, inner);
          }
          out += indent + "</dict>\n";
        } else if constexpr (std::is_same_v<T, Array>) {
          out += indent + "<array>\n";
          for (const auto& e : x) write_value(out, e, inner);
          out += indent + "</array>\n";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += indent + "<string>" + escape(x) + "</string>\n";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += indent + "<integer>" + std::to_string(x) + "</integer>\n";
        } else if constexpr (std::is_same_v<T, double>) {
          out += indent + "<real>" + format_real(x) + "</real>\n";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += indent + (x ? "<true/>\n" : "<false/>\n");
        } else if constexpr (std::is_same_v<T, Date>) {
          out += indent + "<date>" + format_date(x.time) + "</date>\n";
        } else {
          // Data is the one alternative left for this branch; a new type in Value::Storage needs a
          // branch of its own above it.
          out += indent + "<data>" + base64::encode_standard(x.bytes) + "</data>\n";
        }
      },
      v.storage());
}

}  // namespace

std::string ParseError::message() const { return "line " + std::to_string(line) + ": " + what; }

std::expected<Value, ParseError> parse(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const Failure& f) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < f.offset && i < text.size(); ++i) {
      if (text[i] == '\n') ++line;
    }
    return std::unexpected(ParseError{line, f.what});
  }
}

std::string write(const Value& root) {
  std::string out(kHeader);
  write_value(out, root, "");
  out += kFooter;
  return out;
}

std::string escape(std::string_view text) { return html::escape_html(text); }

}  // namespace veltranquist_bridge::config::store::plist
