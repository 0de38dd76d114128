/*
 * Parses, prints and orders semantic versions. Version::parse reads the three core numbers with
 * read_number, then splits the rest at the first "+" into pre-release and build text, and
 * check_identifiers vets each part before it is stored. The comparisons split those stored strings
 * at the dots again. compare_precedence leaves build metadata out; operator<=> calls it first and
 * looks at the build metadata only on a tie.
 */
#include <veltranquist_models/semver.hpp>

#include <algorithm>

namespace veltranquist_models::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// True for an empty text as well, since no character fails the test.
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

std::unexpected<ParseError> fail(std::string reason) { return std::unexpected(ParseError{std::move(reason)}); }

// Reads one core number at `pos`, leaving `pos` after its digits.
[[nodiscard]] std::expected<std::uint64_t, ParseError> read_number(std::string_view text, std::size_t& pos,
                                                                   const char* what) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  // No digit was found. The message tells a text that stops here, such as "1.", from one with a
  // wrong character, such as "1.x".
  if (pos == start) {
    if (pos >= text.size()) return fail(std::string("unexpected end of input while parsing ") + what);
    return fail(std::string("unexpected character '") + text[pos] + "' while parsing " + what);
  }
  const std::string_view digits = text.substr(start, pos - start);
  // A lone "0" is accepted, "01" is not.
  if (digits.size() > 1 && digits[0] == '0') {
    return fail(std::string("invalid leading zero in ") + what);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently: value * 10 + d fits
    // exactly when value is at most (UINT64_MAX - d) / 10.
    if (value > (UINT64_MAX - d) / 10) return fail(std::string("value of ") + what + " is too large");
    value = value * 10 + d;
  }
  return value;
}

// Checks a dot-separated identifier list; numeric pre-release identifiers must not
// have leading zeros, build identifiers may.
[[nodiscard]] std::expected<void, ParseError> check_identifiers(std::string_view list, bool pre_release) {
  const char* what = pre_release ? "pre-release identifier" : "build metadata";
  std::size_t start = 0;
  // Runs once more after a final dot, so "a." yields "a" and then an empty segment, which fails.
  // An empty list fails the same way, which is why "1.0.0-" is refused.
  while (true) {
    const std::size_t dot = list.find('.', start);
    const std::string_view ident =
        list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return fail(std::string("empty identifier segment in ") + what);
    for (char c : ident) {
      if (!is_ident_char(c)) {
        return fail(std::string("unexpected character '") + c + "' in " + what);
      }
    }
    // Concerns purely numeric identifiers: "01" fails, while "0" and "01a" pass.
    if (pre_release && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
      return fail("invalid leading zero in pre-release identifier");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Compares byte by byte, so identifiers follow ASCII order and upper case sorts before lower case.
std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Numeric identifiers compare by value; leading zeros (only possible in build
// metadata) are ignored for the value and then break the tie by length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For a text of zeros only, find_first_not_of gives npos; the clamp turns that into an empty
  // view, the shortest and so the smallest value.
  const std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger, and equal lengths compare as text.
  // Identifiers of any length can thus be ordered without converting them to an integer that might
  // overflow.
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = compare_text(va, vb); c != 0) return c;
  // Keeps the order in line with operator==, which compares the stored text: "1.0.0+07" and
  // "1.0.0+7" are unequal, so they must not tie here.
  return a.size() <=> b.size();
}

// Identifier-by-identifier comparison shared by pre-release and build metadata:
// numeric below alphanumeric, a list that is a prefix of another is smaller.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (true) {
    // An index passes the size only after the last identifier, because da and db below are clamped
    // to the size and then raised by one. For "alpha" against "alpha.1" the first round ties; then
    // a is done, b is not, and the result is less.
    const bool a_done = ia > a.size();
    const bool b_done = ib > b.size();
    if (a_done || b_done)
      return !a_done ? std::strong_ordering::greater
                     : (!b_done ? std::strong_ordering::less : std::strong_ordering::equal);
    const std::size_t da = std::min(a.find('.', ia), a.size());
    const std::size_t db = std::min(b.find('.', ib), b.size());
    const std::string_view xa = a.substr(ia, da - ia);
    const std::string_view xb = b.substr(ib, db - ib);
    const bool na = all_digits(xa);
    const bool nb = all_digits(xb);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(xa, xb);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_text(xa, xb);
    }
    if (c != 0) return c;
    ia = da + 1;
    ib = db + 1;
  }
}

}  // namespace

std::expected<Version, ParseError> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  Version v;
  std::size_t pos = 0;
  const char* names[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* parts[] = {&v.major_, &v.minor_, &v.patch_};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(text, pos, names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    if (i < 2) {
      if (pos >= text.size()) return fail(std::string("unexpected end of input while parsing ") + names[i + 1]);
      if (text[pos] != '.') {
        return fail(std::string("unexpected character '") + text[pos] + "' after " + names[i]);
      }
      ++pos;
    }
  }
  const std::string_view rest = text.substr(pos);
  std::string_view pre;
  std::string_view build;
  if (!rest.empty()) {
    if (rest[0] != '-' && rest[0] != '+') {
      return fail(std::string("unexpected character '") + rest[0] + "' after patch version number");
    }
    // The first "+" ends the pre-release, as no identifier may contain one. A "-" may occur inside
    // identifiers, so "1.0.0+a-b" has the build "a-b" and no pre-release.
    const std::size_t plus = rest.find('+');
    if (rest[0] == '-') {
      // With rest "-rc.1+5", plus is 5 and the four characters from index 1 are "rc.1".
      pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
      if (auto r = check_identifiers(pre, true); !r) return std::unexpected(r.error());
    }
    if (plus != std::string_view::npos) {
      build = rest.substr(plus + 1);
      if (auto r = check_identifiers(build, false); !r) return std::unexpected(r.error());
    }
  }
  v.pre_ = std::string(pre);
  v.build_ = std::string(build);
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!pre_.empty()) out += "-" + pre_;
  if (!build_.empty()) out += "+" + build_;
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major() <=> b.major(); c != 0) return c;
  if (auto c = a.minor() <=> b.minor(); c != 0) return c;
  if (auto c = a.patch() <=> b.patch(); c != 0) return c;
  // A pre-release ranks below the release it leads up to.
  if (a.pre_release().empty() || b.pre_release().empty()) {
    // At least one side is a release here, and true ranks above false: 1.0.0 against 1.0.0-rc
    // compares true with false and is greater, while two releases tie.
    return a.pre_release().empty() <=> b.pre_release().empty();
  }
  return compare_identifiers(a.pre_release(), b.pre_release());
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // The reverse of the pre-release rule: a version with build metadata ranks above the same one
  // without, so 1.0.0 sorts before 1.0.0+1.
  if (a.build_.empty() || b.build_.empty()) return !a.build_.empty() <=> !b.build_.empty();
  return compare_identifiers(a.build_, b.build_);
}

// False when either text fails to parse, even if the two texts are identical.
bool same_minor(std::string_view a, std::string_view b) {
  auto va = Version::parse(a);
  auto vb = Version::parse(b);
  return va && vb && va->major() == vb->major() && va->minor() == vb->minor();
}

}  // namespace veltranquist_models::semver
