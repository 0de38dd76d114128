/*
 * Reads RFC 3339 text from left to right with a small cursor and turns it into whole UTC seconds
 * plus nanoseconds. A cursor step that fails returns an error, and parse hands the first one
 * straight back. Date and time values are range-checked only after the whole text has matched, so
 * a malformed text is reported for its shape before its values. The offset is checked earlier, as
 * soon as its digits are read. parse_utc runs parse and then narrows the accepted years.
 */
#include <veltranquist_models/rfc3339.hpp>

#include <date/date.h>

namespace veltranquist_models::rfc3339 {

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::TooShort: return "premature end of input";
    case Kind::Invalid: return "input contains invalid characters";
    case Kind::OutOfRange: return "input is out of range";
    case Kind::Trailing: return "trailing input";
  }
  // Reached only if kind_ holds none of the enumerators.
  return "input contains invalid characters";
}

namespace {

// Forward-only position in a text it does not own. peek does no bounds check, so callers test
// at_end first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `count` decimal digits.
  [[nodiscard]] std::expected<int, ParseError> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(ParseError(ParseError::Kind::TooShort));
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(ParseError(ParseError::Kind::Invalid));
      value = value * 10 + (c - '0');
      advance();
    }
    return value;
  }

  [[nodiscard]] std::expected<void, ParseError> expect(char wanted) {
    if (at_end()) return std::unexpected(ParseError(ParseError::Kind::TooShort));
    if (peek() != wanted) return std::unexpected(ParseError(ParseError::Kind::Invalid));
    advance();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<UtcInstant, ParseError> parse(std::string_view text) {
  using Kind = ParseError::Kind;
  auto fail = [](Kind kind) { return std::unexpected(ParseError(kind)); };
  Cursor in(text);

  auto year = in.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
  auto month = in.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
  auto day = in.digits(2);
  if (!day) return std::unexpected(day.error());

  if (in.at_end()) return fail(Kind::TooShort);
  if (const char sep = in.peek(); sep != 'T' && sep != 't' && sep != ' ') return fail(Kind::Invalid);
  in.advance();

  auto hour = in.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
  auto minute = in.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
  auto second = in.digits(2);
  if (!second) return std::unexpected(second.error());

  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are counted and consumed but not added, which keeps nanos below
      // 1'000'000'000 and within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    // A point needs at least one digit: a text ending in "00." is too short, while "00.Z" is
    // invalid.
    if (count == 0) return in.at_end() ? fail(Kind::TooShort) : fail(Kind::Invalid);
    // Scales a short fraction up to nanoseconds: ".25" gives 25, and seven multiplications make it
    // 250'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (in.at_end()) return fail(Kind::TooShort);
  int offset_minutes = 0;
  const char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.advance();
  } else if (zone == '+' || zone == '-') {
    in.advance();
    auto off_hour = in.digits(2);
    if (!off_hour) return std::unexpected(off_hour.error());
    if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
    auto off_minute = in.digits(2);
    if (!off_minute) return std::unexpected(off_minute.error());
    if (*off_hour > 23 || *off_minute > 59) return fail(Kind::OutOfRange);
    offset_minutes = (*off_hour * 60 + *off_minute) * (zone == '-' ? -1 : 1);
  } else {
    return fail(Kind::Invalid);
  }
  if (!in.at_end()) return fail(Kind::Trailing);

  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // ok() rejects dates such as 30 February. Second 60 is let through at any minute, and the sum
  // below carries it into the next one.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return fail(Kind::OutOfRange);

  using namespace std::chrono;
  const sys_seconds local = date::sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 01:30 at +02:00
  // becomes 23:30 of the previous day.
  return UtcInstant{local - minutes{offset_minutes}, nanos};
}

std::expected<UtcInstant, ParseError> parse_utc(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return parsed;
  // The year is taken after the offset was applied: "0000-01-01T00:00:00+01:00" falls into year -1
  // and is refused. floor finds the right day before 1970 too, where truncation would round up.
  const auto year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(parsed->seconds)}.year());
  if (year < 0 || year > 9999) return std::unexpected(ParseError(ParseError::Kind::OutOfRange));
  return parsed;
}

}  // namespace veltranquist_models::rfc3339
