/*
 * Parses TOML text into an index of byte offsets and edits the text by splicing at those offsets,
 * so bytes outside an edit keep their comments and spacing. Parser makes one forward pass and
 * fills Index, whose rows, key/value pairs, sections and table nodes refer to each other by
 * position in their vectors. Document pairs the text with that index: get and root build Item
 * copies from the nodes, while set and remove locate a node, assemble the next text and hand it to
 * replace_text. The text and its index must change together, since offsets from one text mean
 * nothing in another.
 */
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_identifiers/unicode.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

namespace veltranquist_bridge::config::toml_doc {

using config::cat;
using config::hex4;

// ---------------------------------------------------------------------------
// Index: where every row, key, value and table of the text is.

namespace detail {

// Decided by the first character after leading white space: `#` is a comment, `[` a header,
// nothing more on the line is blank, and the rest is parsed as a key/value pair.
enum class RowKind { Blank, Comment, Header, KeyValue };

// One expression of the text: a blank line, a comment line, a header line or a
// key/value pair (which may span several physical lines). `end` is past its
// newline, or the end of the text for a last line without one.
struct Row {
  // Byte offsets into the text. Each row starts where the previous one ended and the first starts
  // at body_begin, so joining the ranges gives the body back; remove rebuilds the text that way.
  std::size_t begin = 0;
  std::size_t end = 0;
  RowKind kind = RowKind::Blank;
  // Position in Index::sections. A header row carries the section it opens, not the one it ends.
  int section = 0;
};

// One key/value line. Keys inside an inline table get no Kv of their own; they live in the entries
// of `value`.
struct Kv {
  int row = 0;
  // Half-open byte range of the value alone, without the white space or comment after it, so set
  // can swap the value and leave the rest of the line as it was.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  KeyPath key;  // as written on the line, relative to the section's table
  KeyPath abs;  // from the root
  std::string indent;
  Item value;
};

// The rows under one header (section 0: the rows before the first header).
struct Section {
  // Position in Index::rows. It stays -1 for section 0, which remove and set test before using it
  // as a row.
  int header_row = -1;
  // Node id of the table this section fills. Each `[[x]]` header has its own element node here,
  // although all elements of x share one path.
  int table = 0;
  // Positions in Index::kvs in text order, so back() is the last key line of the section, after
  // which set inserts and at which remove ends its span.
  std::vector<int> kvs;
};

enum class NodeKind { Table, ArrayOfTables, Value };
// How a table came into being, which decides who may still add to it. `[a.b]` makes `a` Implicit
// and `b` Header; a later `[a]` is accepted and turns `a` into Header, while a second `[a.b]` is a
// duplicate.
enum class Origin { Root, Header, Implicit, Dotted, ArrayElement };

// A table, array of tables or value, addressed by its position in Index::nodes; node 0 is the
// root. Positions are used instead of pointers because the vector reallocates while the parser
// adds nodes.
struct Node {
  NodeKind kind = NodeKind::Table;
  Origin origin = Origin::Root;
  KeyPath path;
  int section = -1;  // Header/ArrayElement: its own section; Dotted: the defining one
  int kv = -1;       // Value
  // Children in the order the text first names them, which node_item keeps. `lookup` holds the
  // same pairs for searching, so add_child must fill both.
  std::vector<std::pair<std::string, int>> children;
  // std::less<> lets find search with a string_view without building a std::string.
  std::map<std::string, int, std::less<>> lookup;
  // Node ids of the elements in text order. They are not children of the array and find does not
  // reach them; header adds the first element together with the array, so the list is not empty
  // once a header is processed.
  std::vector<int> elements;  // ArrayOfTables

  int find(std::string_view key) const {
    auto it = lookup.find(key);
    return it == lookup.end() ? -1 : it->second;
  }
};

struct Index {
  std::size_t body_begin = 0;  // past a byte-order mark
  std::vector<Row> rows;
  std::vector<Kv> kvs;
  std::vector<Section> sections;
  std::vector<Node> nodes;
  std::string newline = "\n";
};

}  // namespace detail

namespace {

using detail::Index;
using detail::Node;
using detail::NodeKind;
using detail::Origin;
using detail::Row;
using detail::RowKind;

// ---------------------------------------------------------------------------
// Small text helpers.

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is not a
// well-formed sequence of a Unicode scalar value.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  // Strict decoding makes malformed input come back as invalid, which the callers see as length 0.
  // They look at the length before they trust `cp`.
  const auto seq =
      veltranquist_identifiers::unicode::decode_utf8(s, i, veltranquist_identifiers::unicode::Utf8Policy::Strict);
  cp = seq.scalar;
  return seq.valid ? seq.length : 0;
}

void append_utf8(std::string& out, char32_t cp) { veltranquist_identifiers::unicode::append_utf8(out, cp); }

// Digits of one class with single underscores only between two digits.
template <class Pred>
bool underscored_digits(std::string_view t, Pred digit) {
  // Accepts `1_000` and rejects `_1`, `1_` and `1__0`: an underscore needs a digit before it, and
  // the final prev_digit test demands one after the last underscore.
  if (t.empty()) return false;
  bool prev_digit = false;
  for (char c : t) {
    if (digit(c)) {
      prev_digit = true;
    } else if (c == '_' && prev_digit) {
      prev_digit = false;
    } else {
      return false;
    }
  }
  return prev_digit;
}

// The value of a TOML integer literal; absent when the text is not one or does
// not fit 64 bits.
std::optional<std::int64_t> integer_value(std::string_view t) {
  int base = 10;
  bool negative = false;
  std::string_view body = t;
  // A sign is handled only in the decimal branch, so `+0x1` is rejected there at the `x`. A bare
  // `0x` has two characters, misses this branch and fails the decimal digit test the same way.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    body = t.substr(2);
    auto digit = [base](char c) {
      if (base == 16) return is_hex(c);
      if (base == 8) return c >= '0' && c <= '7';
      return c == '0' || c == '1';
    };
    if (!underscored_digits(body, digit)) return std::nullopt;
  } else {
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body = body.substr(1);
    }
    if (!underscored_digits(body, is_digit)) return std::nullopt;
    if (body.size() > 1 && body[0] == '0') return std::nullopt;  // no leading zeros
  }
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t acc = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : body) {
    if (c == '_') continue;
    int d = is_digit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    // Tests before multiplying, because signed overflow is undefined. With base 10 and acc =
    // -922337203685477580, the digit 8 passes and gives exactly INT64_MIN; the digit 9 makes the
    // bound -922337203685477579, acc is below it, and the literal is refused.
    if (acc < (min + d) / base) return std::nullopt;
    acc = acc * base - d;
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus sign reaches INT64_MIN here, and negating that would
  // overflow.
  if (acc == min) return std::nullopt;
  return -acc;
}

// Checks the form only; the number is not computed. For `3.14e-2` the integer part is `3`, the
// fraction `14` and the exponent `2` after its sign. `1.` and `1.e5` fail because the fraction is
// empty.
bool valid_float(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t = t.substr(1);
  if (t == "inf" || t == "nan") return true;
  // Without a point or exponent the text is an integer, which scalar handles elsewhere.
  std::size_t cut = t.find_first_of(".eE");
  if (cut == std::string_view::npos) return false;
  std::string_view int_part = t.substr(0, cut);
  if (!underscored_digits(int_part, is_digit)) return false;
  if (int_part.size() > 1 && int_part[0] == '0') return false;
  std::string_view rest = t.substr(cut);
  if (rest[0] == '.') {
    std::size_t e = rest.find_first_of("eE");
    // `e` counts from the point, so e - 1 is the number of characters between the point and the
    // exponent letter.
    if (!underscored_digits(rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1), is_digit))
      return false;
    if (e == std::string_view::npos) return true;
    rest = rest.substr(e);
  }
  // Leading zeros are not refused in the exponent, unlike in the integer part: `1e05` passes.
  std::string_view exp = rest.substr(1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp = exp.substr(1);
  return underscored_digits(exp, is_digit);
}

bool digits_at(std::string_view t, std::size_t i, std::size_t n) {
  if (i + n > t.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!is_digit(t[i + k])) return false;
  return true;
}

// Does no checking of its own: call it after digits_at has confirmed the same range.
int number_at(std::string_view t, std::size_t i, std::size_t n) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) v = v * 10 + (t[i + k] - '0');
  return v;
}

// Parses HH:MM:SS[.fraction] at `i`; returns the index past it, or npos.
std::size_t time_at(std::string_view t, std::size_t i) {
  // The length test comes before the two colons are read, since digits_at guards just its own
  // digits.
  if (!digits_at(t, i, 2) || i + 8 > t.size() || t[i + 2] != ':' || !digits_at(t, i + 3, 2) || t[i + 5] != ':' ||
      !digits_at(t, i + 6, 2))
    return std::string_view::npos;
  // Second 60 is let through for leap seconds.
  if (number_at(t, i, 2) > 23 || number_at(t, i + 3, 2) > 59 || number_at(t, i + 6, 2) > 60)
    return std::string_view::npos;
  std::size_t j = i + 8;
  if (j < t.size() && t[j] == '.') {
    std::size_t k = j + 1;
    while (k < t.size() && is_digit(t[k])) ++k;
    // A point must be followed by at least one digit, so `07:32:00.` is not a time.
    if (k == j + 1) return std::string_view::npos;
    j = k;
  }
  return j;
}

std::optional<ItemKind> datetime_kind(std::string_view t) {
  if (t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':') {
    // On failure time_at returns npos, which cannot equal t.size(), so one comparison covers both
    // a bad time and trailing characters.
    return time_at(t, 0) == t.size() ? std::optional(ItemKind::LocalTime) : std::nullopt;
  }
  if (t.size() < 10 || !digits_at(t, 0, 4) || t[4] != '-' || !digits_at(t, 5, 2) || t[7] != '-' || !digits_at(t, 8, 2))
    return std::nullopt;
  int year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Adds the leap day in February: 2024-02-29 passes, 2023-02-29 does not, and neither does
  // 1900-02-29, because 1900 divides by 100 but not by 400.
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (t.size() == 10) return ItemKind::LocalDate;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  std::size_t j = time_at(t, 11);
  if (j == std::string_view::npos) return std::nullopt;
  if (j == t.size()) return ItemKind::LocalDateTime;
  if ((t[j] == 'Z' || t[j] == 'z') && j + 1 == t.size()) return ItemKind::OffsetDateTime;
  // An offset is exactly six characters, as in `+02:00`, and must end the text; j + 6 == t.size()
  // also keeps the reads after it in range.
  if ((t[j] == '+' || t[j] == '-') && j + 6 == t.size() && digits_at(t, j + 1, 2) && t[j + 3] == ':' &&
      digits_at(t, j + 4, 2) && number_at(t, j + 1, 2) <= 23 && number_at(t, j + 4, 2) <= 59)
    return ItemKind::OffsetDateTime;
  return std::nullopt;
}

// For messages: join_key leaves out the quoting that TOML would need.
std::string quoted_path(const KeyPath& path) { return "`" + join_key(path) + "`"; }

// ---------------------------------------------------------------------------
// Parser. Failures are thrown inside this file only and become a ParseError.

struct Failure {
  std::size_t pos;
  std::string reason;
};

// Recursive-descent parser for one text and one run() call, since run moves the index out. `p_`
// moves forward through the text, and each parsing method starts at the character it expects and
// leaves `p_` just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Index run() {
    if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    ix_.body_begin = p_;
    // Checking the whole text once up front lets the string and comment loops copy byte by byte
    // without splitting or passing on a malformed character.
    check_utf8();
    // The first newline decides the style for all lines that set adds, so in a file with mixed
    // endings new lines follow the first one.
    if (auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') ix_.newline = "\r\n";
    Node root;
    // The root owns section 0, so keys before the first header are recorded like those of any
    // other table.
    root.section = 0;
    ix_.nodes.push_back(std::move(root));
    ix_.sections.push_back({});
    while (p_ < s_.size()) {
      int row_index = static_cast<int>(ix_.rows.size());
      // The row is added before its line is parsed because header and keyval refer to it by index;
      // kind and end are filled in once the line is consumed.
      ix_.rows.push_back({p_, p_, RowKind::Blank, section_});
      skip_ws();
      RowKind kind = RowKind::Blank;
      if (p_ >= s_.size() || at_newline()) {
        line_end();
      } else if (peek() == '#') {
        kind = RowKind::Comment;
        line_end();
      } else if (peek() == '[') {
        kind = RowKind::Header;
        header(row_index);
      } else {
        kind = RowKind::KeyValue;
        keyval(row_index);
      }
      ix_.rows[row_index].kind = kind;
      ix_.rows[row_index].end = p_;
    }
    return std::move(ix_);
  }

 private:
  [[noreturn]] void fail(std::size_t pos, std::string reason) { throw Failure{pos, std::move(reason)}; }

  // The whole character at `i`, for messages.
  std::string char_at(std::size_t i) const {
    char32_t cp;
    std::size_t n = utf8_sequence(s_, i, cp);
    return std::string(s_.substr(i, n == 0 ? 1 : n));
  }

  // Gives NUL past the end, so lookahead needs no bounds checks. A NUL byte in the text looks the
  // same, which is why callers compare `p_` with the size when the end matters.
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }

  void check_utf8() {
    for (std::size_t i = p_; i < s_.size();) {
      char32_t cp;
      std::size_t n = utf8_sequence(s_, i, cp);
      if (n == 0) fail(i, "invalid UTF-8");
      i += n;
    }
  }

  // A character that may appear in comments and literal strings.
  void check_text_char(char c, const char* where) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass, as check_utf8 has already accepted them. Callers handle line
    // feeds and CR LF pairs first, so a carriage return that gets here stands alone.
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      if (c == '\r') fail(p_, "carriage return without a line feed");
      fail(p_, cat("control character U+", hex4(u), " in ", where));
    }
  }

  void comment() {
    ++p_;  // '#'
    while (p_ < s_.size() && !at_newline()) {
      check_text_char(s_[p_], "a comment");
      ++p_;
    }
  }

  // Rest of an expression's line: white space, an optional comment, the newline.
  void line_end() {
    skip_ws();
    if (peek() == '#') comment();
    // The last line may end without a newline.
    if (p_ >= s_.size()) return;
    if (peek() == '\n') {
      ++p_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
    } else if (peek() == '\r') {
      fail(p_, "carriage return without a line feed");
    } else {
      fail(p_, cat("expected a newline or a comment, found `", char_at(p_), "`"));
    }
  }

  // Used between array elements, where newlines and comments are allowed; inline_table uses
  // skip_ws instead because it refuses newlines.
  void ws_comment_newline() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        comment();
      } else if (at_newline()) {
        p_ += peek() == '\r' ? 2 : 1;
      } else if (peek() == '\r') {
        fail(p_, "carriage return without a line feed");
      } else {
        return;
      }
    }
  }

  // --- keys

  std::string simple_key() {
    char c = peek();
    if (c == '"') {
      // Without this test basic_string would read the first two quotes as an empty key and the
      // error would point at the third quote.
      if (s_.substr(p_, 3) == "\"\"\"") fail(p_, "a multi-line string cannot be a key");
      return basic_string();
    }
    if (c == '\'') {
      if (s_.substr(p_, 3) == "'''") fail(p_, "a multi-line string cannot be a key");
      return literal_string();
    }
    std::size_t start = p_;
    while (is_bare_key_char(peek())) ++p_;
    if (p_ == start) {
      if (p_ >= s_.size() || at_newline()) fail(p_, "expected a key");
      fail(p_, cat("invalid character `", char_at(p_), "` in a key"));
    }
    return std::string(s_.substr(start, p_ - start));
  }

  KeyPath key() {
    KeyPath out;
    for (;;) {
      // Tested before each part is read, so 128 parts are accepted and the 129th fails.
      if (out.size() == kMaxKeyParts) fail(p_, "key has too many parts");
      out.push_back(simple_key());
      std::size_t save = p_;
      skip_ws();
      if (peek() == '.') {
        ++p_;
        skip_ws();
        continue;
      }
      // White space that is not followed by a dot is given back, so the key ends at its last part
      // and the caller skips the space itself.
      p_ = save;
      return out;
    }
  }

  // --- strings

  void escape(std::string& out) {
    // Errors point at the backslash, not at the digit where reading stopped.
    std::size_t at = p_;
    ++p_;  // backslash
    char e = peek();
    ++p_;
    switch (e) {
      case 'b': out.push_back('\b'); return;
      case 't': out.push_back('\t'); return;
      case 'n': out.push_back('\n'); return;
      case 'f': out.push_back('\f'); return;
      case 'r': out.push_back('\r'); return;
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          char h = peek();
          if (!is_hex(h)) fail(at, "invalid unicode escape");
          // `h | 0x20` lower-cases a letter: `E` becomes `e`, which gives 14. Eight digits fill 32
          // bits at most, so cp does not overflow before the range test below.
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++p_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(at, "unicode escape is not a Unicode scalar value");
        append_utf8(out, cp);
        return;
      }
      default: fail(at, "invalid escape sequence");
    }
  }

  std::string basic_string() {
    std::size_t start = p_++;
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) fail(start, "unterminated string");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      // An unclosed string is reported at its opening quote, since the end of the line says little
      // about where the mistake is.
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) fail(start, "unterminated string");
      check_text_char(c, "a string");
      out.push_back(c);
      ++p_;
    }
  }

  // Backslashes have no special meaning here: `'a\n'` yields the three characters a, backslash and
  // n.
  std::string literal_string() {
    std::size_t start = p_++;
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) fail(start, "unterminated string");
      char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return out;
      }
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) fail(start, "unterminated string");
      check_text_char(c, "a string");
      out.push_back(c);
      ++p_;
    }
  }

  // Multi-line basic (`"""`) and literal (`'''`) strings.
  std::string multiline_string(char quote) {
    std::size_t start = p_;
    p_ += 3;
    if (at_newline()) p_ += peek() == '\r' ? 2 : 1;  // a newline right after the opening is trimmed
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) fail(start, "unterminated multi-line string");
      char c = s_[p_];
      if (c == quote) {
        // Counts the whole run of quotes before deciding. One or two are content; three to five
        // close the string, the extra ones being content: five quotes add two to the text and end
        // it.
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        if (run < 3) {
          out.append(run, quote);
          p_ += run;
          continue;
        }
        if (run > 5) fail(p_, "too many quotes at the end of a multi-line string");
        out.append(run - 3, quote);
        p_ += run;
        return out;
      }
      if (c == '\\' && quote == '"') {
        // White space may stand between the backslash and the newline. If something else follows
        // it, `p_` has not moved and escape reports the sequence as usual.
        std::size_t j = p_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
          // Line-ending backslash: drop the newline and the white space after it.
          p_ = j;
          for (;;) {
            if (peek() == ' ' || peek() == '\t' || peek() == '\n') {
              ++p_;
            } else if (peek() == '\r' && peek(1) == '\n') {
              p_ += 2;
            } else {
              break;
            }
          }
          continue;
        }
        escape(out);
        continue;
      }
      if (c == '\n') {
        out.push_back('\n');
        ++p_;
        continue;
      }
      // CR LF becomes a plain line feed in the decoded text; `raw` still holds the original bytes.
      if (c == '\r' && peek(1) == '\n') {
        out.push_back('\n');
        p_ += 2;
        continue;
      }
      check_text_char(c, "a string");
      out.push_back(c);
      ++p_;
    }
  }

  // --- values

  Item value() {
    // Start of the span copied into `raw`, which is set here for every kind of value. Later code
    // depends on it: as_bool and as_integer read `raw`, and insert_inline takes an empty one as
    // the mark of a dotted-key table.
    std::size_t start = p_;
    Item it;
    char c = peek();
    if (c == '"' || c == '\'') {
      it.kind = ItemKind::String;
      if (s_.substr(p_, 3) == std::string(3, c)) {
        it.text = multiline_string(c);
      } else {
        it.text = c == '"' ? basic_string() : literal_string();
      }
    } else if (c == '[' || c == '{') {
      // Bounded so that a hostile file cannot exhaust the stack.
      if (++depth_ > kMaxNesting) fail(p_, "arrays and inline tables nested too deep");
      it = c == '[' ? array() : inline_table();
      --depth_;
    } else {
      it = scalar();
    }
    it.raw = std::string(s_.substr(start, p_ - start));
    return it;
  }

  Item scalar() {
    // Takes the longest run of characters that a number, date or keyword can contain and
    // classifies it afterwards, so `12ab` is one invalid integer, not `12` followed by junk.
    std::size_t start = p_;
    auto token_char = [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || is_digit(ch) || ch == '_' || ch == '+' ||
             ch == '-' || ch == '.' || ch == ':';
    };
    while (token_char(peek())) ++p_;
    std::string_view tok = s_.substr(start, p_ - start);
    // A date and a time may be separated by one space.
    if (tok.size() == 10 && datetime_kind(tok) == ItemKind::LocalDate && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      // The space is consumed only when a digit pair and a colon follow, so `2024-01-02 # note`
      // remains a date with a comment.
      ++p_;
      while (token_char(peek())) ++p_;
      tok = s_.substr(start, p_ - start);
    }
    if (tok.empty()) {
      if (p_ >= s_.size() || at_newline()) fail(p_, "expected a value");
      fail(p_, cat("expected a value, found `", char_at(p_), "`"));
    }
    Item it;
    if (tok == "true" || tok == "false") {
      it.kind = ItemKind::Boolean;
      return it;
    }
    // Dates are recognised before floats because a fractional second contains a point. Numbers do
    // not match this shape: in `123e-4` the dash is at index 4, but index 3 is not a digit.
    bool date_like = tok.size() >= 3 && is_digit(tok[0]) && is_digit(tok[1]) &&
                     (tok[2] == ':' || (tok.size() >= 5 && is_digit(tok[2]) && is_digit(tok[3]) && tok[4] == '-'));
    if (date_like) {
      auto kind = datetime_kind(tok);
      if (!kind) fail(start, cat("invalid date or time `", tok, "`"));
      it.kind = *kind;
      return it;
    }
    // The digit `e` is legal in hexadecimal, so `0x1e` would otherwise be judged as a float.
    bool hex = tok.size() > 1 && tok[0] == '0' && tok[1] == 'x';
    bool floaty =
        !hex && (tok.find_first_of(".eE") != std::string_view::npos || tok.ends_with("inf") || tok.ends_with("nan"));
    if (floaty) {
      if (!valid_float(tok)) fail(start, cat("invalid float `", tok, "`"));
      it.kind = ItemKind::Float;
      return it;
    }
    // The parsed number is thrown away; the call proves that the literal is valid and fits 64
    // bits, and as_integer computes it again from `raw`.
    if (!integer_value(tok)) {
      bool looks_numeric = is_digit(tok[0]) || tok[0] == '+' || tok[0] == '-';
      fail(start, looks_numeric ? cat("invalid integer `", tok, "`") : cat("invalid value `", tok, "`"));
    }
    it.kind = ItemKind::Integer;
    return it;
  }

  Item array() {
    std::size_t start = p_++;
    Item arr;
    arr.kind = ItemKind::Array;
    for (;;) {
      ws_comment_newline();
      if (p_ >= s_.size()) fail(start, "unterminated array");
      // Tested at the top of the loop as well as after a value, which admits both the empty array
      // and a trailing comma.
      if (peek() == ']') {
        ++p_;
        return arr;
      }
      arr.elements.push_back(value());
      ws_comment_newline();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return arr;
      }
      if (p_ >= s_.size()) fail(start, "unterminated array");
      fail(p_, "expected `,` or `]` in an array");
    }
  }

  // Entries created by a dotted key inside an inline table have no text of their
  // own (empty raw) and may be extended; inline table values may not.
  void insert_inline(Item& table, const KeyPath& k, Item v, std::size_t kpos) {
    Item* cur = &table;
    for (std::size_t i = 0; i < k.size(); ++i) {
      auto it = std::find_if(cur->entries.begin(), cur->entries.end(), [&](const Entry& e) { return e.key == k[i]; });
      if (i + 1 == k.size()) {
        if (it != cur->entries.end()) fail(kpos, cat("duplicate key ", quoted_path(k)));
        cur->entries.push_back({k[i], std::move(v)});
        return;
      }
      if (it == cur->entries.end()) {
        Item sub;
        sub.kind = ItemKind::InlineTable;
        cur->entries.push_back({k[i], std::move(sub)});
        // Taken after the push, since growing `entries` may move its elements.
        cur = &cur->entries.back().item;
      } else if (it->item.kind == ItemKind::InlineTable && it->item.raw.empty()) {
        cur = &it->item;
      } else {
        fail(kpos, cat("duplicate key ", quoted_path(KeyPath(k.begin(), k.begin() + i + 1))));
      }
    }
  }

  Item inline_table() {
    std::size_t start = p_++;
    Item t;
    t.kind = ItemKind::InlineTable;
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return t;
    }
    for (;;) {
      skip_ws();
      // Reached with `}` only after a comma, because the empty table has already returned above.
      if (peek() == '}') fail(p_, "trailing comma in an inline table");
      if (p_ >= s_.size()) fail(start, "unterminated inline table");
      if (at_newline()) fail(p_, "newline in an inline table");
      std::size_t kpos = p_;
      KeyPath k = key();
      skip_ws();
      if (peek() != '=') fail(p_, "expected `=` after a key");
      ++p_;
      skip_ws();
      if (p_ >= s_.size() || at_newline()) fail(p_, "expected a value");
      Item v = value();
      insert_inline(t, k, std::move(v), kpos);
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return t;
      }
      if (p_ >= s_.size()) fail(start, "unterminated inline table");
      if (at_newline()) fail(p_, "newline in an inline table");
      fail(p_, "expected `,` or `}` in an inline table");
    }
  }

  // --- tables and keys

  int add_child(int parent, const std::string& key, NodeKind kind, Origin origin) {
    Node n;
    n.kind = kind;
    n.origin = origin;
    n.path = ix_.nodes[parent].path;
    n.path.push_back(key);
    int id = static_cast<int>(ix_.nodes.size());
    ix_.nodes.push_back(std::move(n));
    ix_.nodes[parent].children.emplace_back(key, id);
    ix_.nodes[parent].lookup.emplace(key, id);
    return id;
  }

  void header(int row_index) {
    std::size_t start = p_;
    ++p_;
    bool array = false;
    if (peek() == '[') {
      array = true;
      ++p_;
    }
    skip_ws();
    KeyPath path = key();
    skip_ws();
    if (peek() != ']' || (array && peek(1) != ']'))
      fail(p_, array ? "expected `]]` to close an array of tables header" : "expected `]` to close a table header");
    p_ += array ? 2 : 1;

    int cur = 0;
    // Walks to the parent of the last part. Missing tables on the way become Implicit, and a path
    // through an array of tables continues in its newest element: after `[[a]]`, `[a.b]` belongs
    // to the latest `a`.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      int c = ix_.nodes[cur].find(path[i]);
      if (c < 0) {
        c = add_child(cur, path[i], NodeKind::Table, Origin::Implicit);
      } else if (ix_.nodes[c].kind == NodeKind::ArrayOfTables) {
        c = ix_.nodes[c].elements.back();
      } else if (ix_.nodes[c].kind == NodeKind::Value) {
        fail(start, cat("key ", quoted_path(ix_.nodes[c].path), " is a value, not a table"));
      }
      cur = c;
    }
    int c = ix_.nodes[cur].find(path.back());
    int section = static_cast<int>(ix_.sections.size());
    int table;
    if (!array) {
      if (c < 0) {
        c = add_child(cur, path.back(), NodeKind::Table, Origin::Header);
      } else if (ix_.nodes[c].kind == NodeKind::Table && ix_.nodes[c].origin == Origin::Implicit) {
        // A table known only as a parent may get its header once, so `[a.b]` followed by `[a]` is
        // valid.
        ix_.nodes[c].origin = Origin::Header;
      } else if (ix_.nodes[c].kind == NodeKind::Table && ix_.nodes[c].origin == Origin::Dotted) {
        fail(start, cat("table ", quoted_path(ix_.nodes[c].path), " is already defined by dotted keys"));
      } else if (ix_.nodes[c].kind == NodeKind::Table) {
        fail(start, cat("duplicate table ", quoted_path(ix_.nodes[c].path)));
      } else if (ix_.nodes[c].kind == NodeKind::ArrayOfTables) {
        fail(start, cat(quoted_path(ix_.nodes[c].path), " is an array of tables, not a table"));
      } else {
        fail(start, cat("duplicate key ", quoted_path(ix_.nodes[c].path)));
      }
      table = c;
    } else {
      if (c < 0) {
        c = add_child(cur, path.back(), NodeKind::ArrayOfTables, Origin::Header);
      } else if (ix_.nodes[c].kind != NodeKind::ArrayOfTables) {
        fail(start, cat(quoted_path(ix_.nodes[c].path), " is already defined and is not an array of tables"));
      }
      Node element;
      element.kind = NodeKind::Table;
      element.origin = Origin::ArrayElement;
      element.path = ix_.nodes[c].path;
      table = static_cast<int>(ix_.nodes.size());
      // Each `[[x]]` header makes a fresh element table, so its keys start with an empty lookup
      // and may repeat those of earlier elements.
      ix_.nodes.push_back(std::move(element));
      ix_.nodes[c].elements.push_back(table);
    }
    ix_.nodes[table].section = section;
    ix_.sections.push_back({row_index, table, {}});
    // From here on keyval adds to this section and table until the next header.
    section_ = section;
    table_ = table;
    ix_.rows[row_index].section = section;
    line_end();
  }

  void keyval(int row_index) {
    std::size_t row_begin = ix_.rows[row_index].begin;
    std::size_t kpos = p_;
    KeyPath k = key();
    skip_ws();
    if (peek() != '=') {
      if (p_ >= s_.size() || at_newline()) fail(p_, "expected `=` after a key");
      fail(p_, cat("expected `=` after a key, found `", char_at(p_), "`"));
    }
    ++p_;
    skip_ws();
    if (p_ >= s_.size() || at_newline() || peek() == '#') fail(p_, "expected a value after `=`");
    std::size_t vb = p_;
    Item v = value();
    std::size_t ve = p_;

    // Dotted parts start at the current table, not at the root. In `[s]`, the line `a.b = 1`
    // creates Dotted table s.a, tied to this section, and value s.a.b.
    int cur = table_;
    for (std::size_t i = 0; i + 1 < k.size(); ++i) {
      int c = ix_.nodes[cur].find(k[i]);
      if (c < 0) {
        c = add_child(cur, k[i], NodeKind::Table, Origin::Dotted);
        ix_.nodes[c].section = section_;
      } else {
        // The reference holds because no node is added while it is in use.
        Node& n = ix_.nodes[c];
        if (n.kind == NodeKind::Table && n.origin == Origin::Implicit) {
          n.origin = Origin::Dotted;
          n.section = section_;
        } else if (n.kind == NodeKind::Table && n.origin == Origin::Dotted && n.section == section_) {
        } else if (n.kind == NodeKind::Table) {
          fail(kpos, cat("table ", quoted_path(n.path), " has its own header and cannot be extended with dotted keys"));
        } else if (n.kind == NodeKind::ArrayOfTables) {
          fail(kpos, cat(quoted_path(n.path), " is an array of tables, not a table"));
        } else if (ix_.kvs[n.kv].value.kind == ItemKind::InlineTable) {
          fail(kpos, cat("inline table ", quoted_path(n.path), " cannot be extended"));
        } else {
          fail(kpos, cat("key ", quoted_path(n.path), " is a value, not a table"));
        }
      }
      cur = c;
    }
    // Built from the table's own path, so it includes the header's parts; remove matches it
    // against full paths.
    KeyPath abs = ix_.nodes[cur].path;
    abs.push_back(k.back());
    if (ix_.nodes[cur].find(k.back()) >= 0) fail(kpos, cat("duplicate key ", quoted_path(abs)));
    int node = add_child(cur, k.back(), NodeKind::Value, Origin::Dotted);
    int kv = static_cast<int>(ix_.kvs.size());
    ix_.nodes[node].kv = kv;
    ix_.nodes[node].section = section_;
    detail::Kv entry;
    entry.row = row_index;
    entry.value_begin = vb;
    entry.value_end = ve;
    entry.key = std::move(k);
    entry.abs = std::move(abs);
    // The white space before the key, which set reuses to align a line it inserts after this one.
    entry.indent = std::string(s_.substr(row_begin, kpos - row_begin));
    entry.value = std::move(v);
    ix_.kvs.push_back(std::move(entry));
    ix_.sections[section_].kvs.push_back(kv);
    line_end();
  }

  static constexpr int kMaxNesting = 128;
  // Limits how deep a single key can make the tables, which node_item later walks recursively.
  static constexpr std::size_t kMaxKeyParts = 128;

  std::string_view s_;
  std::size_t p_ = 0;
  // Open arrays and inline tables at this point, counted together.
  int depth_ = 0;
  Index ix_;
  int section_ = 0;
  int table_ = 0;
};

ParseError make_error(std::string_view s, std::size_t pos, std::string reason) {
  // Some failures are found at or past the end of the text; clamping keeps the scans inside it.
  pos = std::min(pos, s.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes: after `é = ` the column is
  // 5 although five bytes precede it. A tab counts as one.
  for (std::size_t i = line_start; i < pos; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++column;
  return ParseError{line, column, std::move(reason)};
}

// Copies the subtree below a node into a self-contained Item. Values keep the Item parsed from the
// line; tables and arrays of tables are put together from their nodes and have no `raw`.
Item node_item(const Index& ix, int id) {
  const Node& n = ix.nodes[id];
  if (n.kind == NodeKind::Value) return ix.kvs[n.kv].value;
  Item it;
  if (n.kind == NodeKind::ArrayOfTables) {
    it.kind = ItemKind::ArrayOfTables;
    for (int e : n.elements) it.elements.push_back(node_item(ix, e));
    return it;
  }
  it.kind = ItemKind::Table;
  for (const auto& [key, child] : n.children) it.entries.push_back({key, node_item(ix, child)});
  return it;
}

// A path counts as a prefix of itself, so remove also catches the table's own header.
bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string header_line(const KeyPath& path, std::string_view nl) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += format_key(path[i]);
  }
  return out + "]" + std::string(nl);
}

// Writes a dotted key as TOML, quoting each part that needs it, so it can be parsed back; compare
// join_key.
std::string key_text(const KeyPath& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += '.';
    out += format_key(key[i]);
  }
  return out;
}

// Whether the last line of a text that ends with a newline is blank.
bool ends_with_blank_line(std::string_view text) {
  // Needs a nonempty text, as it drops the last character unseen. `a = 1` plus one newline gives
  // false, plus two gives true.
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  return last.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers.

std::string ParseError::message() const {
  return cat("TOML parse error at line ", line, ", column ", column, ": ", reason);
}

std::string EditError::message() const {
  return cat("config key ", key, ": expected a nonempty path through TOML tables");
}

// Joins the parts without quotes, so the path with the single part `a.b` and the path `a`, `b`
// look alike. Use key_text for text that goes into a document.
std::string join_key(const KeyPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

std::optional<std::string> Item::as_string() const {
  if (kind != ItemKind::String) return std::nullopt;
  return text;
}

std::optional<bool> Item::as_bool() const {
  if (kind != ItemKind::Boolean) return std::nullopt;
  return raw == "true";
}

std::optional<std::int64_t> Item::as_integer() const {
  if (kind != ItemKind::Integer) return std::nullopt;
  return integer_value(raw);
}

// The pointer refers into this Item and is good only while the Item and its entries stay
// unchanged.
const Item* Item::find(std::string_view key) const {
  if (!is_table_like()) return nullptr;
  for (const Entry& e : entries)
    if (e.key == key) return &e.item;
  return nullptr;
}

// An empty path yields a copy of the item itself.
std::optional<Item> get(const Item& item, const KeyPath& path) {
  const Item* cur = &item;
  for (const std::string& key : path) {
    cur = cur->find(key);
    if (!cur) return std::nullopt;
  }
  return *cur;
}

std::string format_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = utf8_sequence(text, i, cp);
    // A byte that does not decode is replaced and the scan moves on by just one byte, so the
    // result is valid UTF-8 and passes the check when the edited text is parsed again.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The remaining control characters must be escaped because check_text_char refuses them in
        // raw form.
        if (cp < 0x20 || cp == 0x7F) {
          out += cat("\\u", hex4(static_cast<std::uint32_t>(cp)));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

std::string format_key(std::string_view key) {
  // An empty key has to be quoted, and so does one with a dot: `a.b` unquoted would be read as two
  // parts.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  return format_string(key);
}

std::string format_value(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return format_string(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += format_string(list[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

// ---------------------------------------------------------------------------
// Document.

Document::Document() : index_(std::make_shared<const Index>(Parser("").run())) {}
Document::~Document() = default;
Document::Document(const Document&) = default;
Document& Document::operator=(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::Document(std::string text, std::shared_ptr<const detail::Index> index)
    : text_(std::move(text)), index_(std::move(index)) {}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  try {
    // The index is const and held by shared_ptr, so copies of a Document can share it; an edit
    // installs a new index instead of changing the shared one.
    auto index = std::make_shared<const Index>(Parser(text).run());
    return Document(std::string(text), std::move(index));
  } catch (const Failure& f) {
    return std::unexpected(make_error(text, f.pos, f.reason));
  }
}

Item Document::root() const { return node_item(*index_, 0); }

std::optional<Item> Document::get(const KeyPath& path) const {
  const Index& ix = *index_;
  int cur = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Node& n = ix.nodes[cur];
    // The node tree ends at a value, and the rest of the path is looked up in its inline table.
    // With `a = {b = 1}`, path a.b reaches node `a` at i = 1 and passes on just `b`.
    if (n.kind == NodeKind::Value) {
      const Item& v = ix.kvs[n.kv].value;
      if (v.kind != ItemKind::InlineTable) return std::nullopt;
      return toml_doc::get(v, KeyPath(path.begin() + static_cast<std::ptrdiff_t>(i), path.end()));
    }
    // Arrays of tables can be returned whole but not entered, since a path has no way to pick an
    // element.
    if (n.kind != NodeKind::Table) return std::nullopt;
    cur = n.find(path[i]);
    if (cur < 0) return std::nullopt;
  }
  return node_item(ix, cur);
}

// Every edit produces the next text and parses it again, so the index always
// describes the text exactly. A next text that does not parse would be a fault of
// the editor; the document is then left unchanged.
std::expected<void, EditError> Document::replace_text(std::string next, const KeyPath& path) {
  try {
    auto index = std::make_shared<const Index>(Parser(next).run());
    // Both members change only after the parse has succeeded. The old index may be freed here, so
    // callers must not use references into it after this call.
    text_ = std::move(next);
    index_ = std::move(index);
    return {};
  } catch (const Failure&) {
    return std::unexpected(EditError{join_key(path)});
  }
}

std::expected<void, EditError> Document::set(const KeyPath& path, const Value& value) {
  if (path.empty()) return std::unexpected(EditError{""});
  const Index& ix = *index_;
  const std::string& nl = ix.newline;
  const std::string formatted = format_value(value);

  int cur = 0;
  std::size_t i = 0;
  for (; i + 1 < path.size(); ++i) {
    int c = ix.nodes[cur].find(path[i]);
    if (c < 0) break;
    // set follows tables only. A path through a value, inline tables included, or through an array
    // of tables is an error, although get can read inside inline tables.
    if (ix.nodes[c].kind != NodeKind::Table) return std::unexpected(EditError{join_key(path)});
    cur = c;
  }

  // New tables, each with its own header, at the end of the document.
  auto append_tables = [&](std::size_t first_len) {
    std::string out = text_;
    // Writes one header per missing level. Setting a.b.c in an empty document starts at length 1
    // and gives `[a]`, a blank line, `[a.b]` and then the line for `c`.
    for (std::size_t len = first_len; len < path.size(); ++len) {
      if (out.size() > ix.body_begin) {
        if (out.back() != '\n') out += nl;
        if (!ends_with_blank_line(std::string_view(out).substr(ix.body_begin))) out += nl;
      }
      out += header_line(KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(len)), nl);
    }
    out += format_key(path.back()) + " = " + formatted + nl;
    return out;
  };

  // The walk stopped early: path[i] is the first missing table, so the first new header has i + 1
  // parts.
  if (i + 1 < path.size()) return replace_text(append_tables(i + 1), path);

  int existing = ix.nodes[cur].find(path.back());
  if (existing >= 0 && ix.nodes[existing].kind == NodeKind::Value) {
    const detail::Kv& kv = ix.kvs[ix.nodes[existing].kv];
    // Only the bytes of the value change, so a comment behind it stays: `n = 1 # x` set to 2
    // becomes `n = 2 # x`.
    std::string next = text_.substr(0, kv.value_begin) + formatted + text_.substr(kv.value_end);
    return replace_text(std::move(next), path);
  }
  if (existing >= 0) {
    // A table or array of tables under the last key gives way to the value.
    Document copy = *this;
    // Both steps run on a copy, so if either fails this document still has its table.
    if (auto r = copy.remove(path); !r) return r;
    if (auto r = copy.set(path, value); !r) return r;
    *this = std::move(copy);
    return {};
  }

  const Node& table = ix.nodes[cur];
  auto insert_after_row = [&](int row, const std::string& indent, const KeyPath& key) {
    std::size_t at = ix.rows[row].end;
    std::string line = indent + key_text(key) + " = " + formatted + nl;
    // The last row may lack a newline, and the new line would otherwise join it.
    if (at == text_.size() && !text_.empty() && text_.back() != '\n') line = nl + line;
    return text_.substr(0, at) + line + text_.substr(at);
  };
  KeyPath last{path.back()};

  // Implicit tables have no section, so they must be dealt with before table.section is used as an
  // index.
  switch (table.origin) {
    case Origin::Implicit:
      // Only sub-tables so far: the table gets its own header.
      return replace_text(append_tables(path.size() - 1), path);
    case Origin::Dotted: {
      const detail::Section& sec = ix.sections[table.section];
      // Finds the last line in the section that lies under this table, so the new key joins its
      // group. With `a.x`, `a.y` and `z` under `[s]`, setting s.a.w goes after `a.y`.
      int after = -1;
      for (int k : sec.kvs)
        if (has_prefix(ix.kvs[k].abs, table.path)) after = k;
      if (after < 0) return std::unexpected(EditError{join_key(path)});
      // The key must be written relative to the section's header: for table path s.a under `[s]`,
      // base is 1 and the line starts with `a.w`, not `s.a.w`.
      std::size_t base = ix.nodes[sec.table].path.size();
      KeyPath rel(table.path.begin() + static_cast<std::ptrdiff_t>(base), table.path.end());
      rel.push_back(path.back());
      return replace_text(insert_after_row(ix.kvs[after].row, ix.kvs[after].indent, rel), path);
    }
    case Origin::Root:
    case Origin::Header:
    case Origin::ArrayElement: {
      const detail::Section& sec = ix.sections[table.section];
      if (!sec.kvs.empty()) {
        // New keys go after the last key, not at the end of the section, because comments and
        // blank lines there may belong to the next header.
        const detail::Kv& kv = ix.kvs[sec.kvs.back()];
        return replace_text(insert_after_row(kv.row, kv.indent, last), path);
      }
      // A header without keys gets its first one directly below.
      if (sec.header_row >= 0) return replace_text(insert_after_row(sec.header_row, "", last), path);
      // A root without keys: before the first header and the comments directly
      // above it, or at the end when there is no header.
      std::string line = format_key(path.back()) + " = " + formatted + nl;
      // A root key must come before the first header; after it, the line would belong to that
      // header's table.
      int first_header = -1;
      for (std::size_t r = 0; r < ix.rows.size(); ++r)
        if (ix.rows[r].kind == RowKind::Header) {
          first_header = static_cast<int>(r);
          break;
        }
      if (first_header < 0) {
        std::string next = text_;
        if (next.size() > ix.body_begin && next.back() != '\n') next += nl;
        return replace_text(next + line, path);
      }
      int at = first_header;
      while (at > 0 && ix.rows[at - 1].kind == RowKind::Comment) --at;
      std::size_t off = ix.rows[at].begin;
      return replace_text(text_.substr(0, off) + line + text_.substr(off), path);
    }
  }
  return std::unexpected(EditError{join_key(path)});
}

std::expected<void, EditError> Document::remove(const KeyPath& path) {
  if (path.empty()) return std::unexpected(EditError{""});
  const Index& ix = *index_;
  int cur = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    int c = ix.nodes[cur].find(path[i]);
    // Removing something that does not exist succeeds without touching the text. A path that runs
    // through a value or an array of tables is an error instead.
    if (c < 0) return {};
    if (ix.nodes[c].kind != NodeKind::Table) return std::unexpected(EditError{join_key(path)});
    cur = c;
  }
  int target = ix.nodes[cur].find(path.back());
  if (target < 0) return {};

  const std::size_t rows = ix.rows.size();
  std::vector<bool> drop(rows, false);
  const Node& node = ix.nodes[target];
  if (node.kind == NodeKind::Value) {
    // A row covers a pair's full extent, so a multi-line value goes with all its lines and the
    // comment at its end.
    drop[ix.kvs[node.kv].row] = true;
  } else {
    // Every key line below the table (dotted keys included) and every section
    // whose header lies below it: the header, its keys and the comments between
    // them. Comments after a section's last key may belong to what follows; they stay.
    const KeyPath& q = node.path;
    // Catches keys that a header above the table defines with dots: removing `a.b` also drops `b.c
    // = 1` under `[a]`, whose section is kept.
    for (const detail::Kv& kv : ix.kvs)
      if (has_prefix(kv.abs, q)) drop[kv.row] = true;
    std::vector<std::pair<int, int>> spans;
    for (const detail::Section& sec : ix.sections) {
      if (sec.header_row < 0 || !has_prefix(ix.nodes[sec.table].path, q)) continue;
      int last = sec.kvs.empty() ? sec.header_row : ix.kvs[sec.kvs.back()].row;
      // Array elements share the array's path, so removing an array of tables produces one span
      // for each of its elements.
      for (int r = sec.header_row; r <= last; ++r) drop[r] = true;
      spans.emplace_back(sec.header_row, last);
    }
    // Keep the blank lines around removed sections from piling up: a removed
    // section leaves no extra blank line behind it, and none at the end of the text.
    auto blank = [&](std::size_t r) { return ix.rows[r].kind == RowKind::Blank; };
    for (auto [first, last] : spans) {
      std::size_t next = static_cast<std::size_t>(last) + 1;
      while (next < rows && blank(next)) ++next;
      // Only blank rows follow, so the section was last: they go, and so do the blank or already
      // dropped rows before it. `a = 1`, a blank line and `[t]` become just `a = 1` when `t` is
      // removed.
      if (next == rows) {
        for (std::size_t r = static_cast<std::size_t>(last) + 1; r < rows; ++r) drop[r] = true;
        for (int r = first - 1; r >= 0 && (blank(r) || drop[r]); --r) drop[r] = true;
      } else if (first == 0 || blank(first - 1)) {
        // A blank line before the section already separates its neighbours, so those after it go:
        // `[a]`, blank, `[b]`, blank, `[c]` keeps one blank line once `b` is removed. Without one
        // before it, the later blanks stay as the separator.
        for (std::size_t r = static_cast<std::size_t>(last) + 1; r < next; ++r) drop[r] = true;
      }
    }
  }
  // Rows begin after the byte-order mark, so it is copied separately.
  std::string next = text_.substr(0, ix.body_begin);
  for (std::size_t r = 0; r < rows; ++r)
    if (!drop[r]) next.append(text_, ix.rows[r].begin, ix.rows[r].end - ix.rows[r].begin);
  return replace_text(std::move(next), path);
}

}  // namespace veltranquist_bridge::config::toml_doc
