/*
 * Converts instants to and from JSON strings. Reading goes through parse_utc, which has already
 * applied the offset, and writing goes through format_utc, which ends the text in "Z".
 */
#include <veltranquist_models/rfc3339_codec.hpp>

#include <date/date.h>

#include <cstdio>

namespace veltranquist_models::rfc3339 {

std::string format_utc(const UtcInstant& instant) {
  // floor gives the start of the day before 1970 as well, so the time left over is never negative.
  const auto day = std::chrono::floor<date::days>(instant.seconds);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> time{instant.seconds - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = buf;
  if (instant.nanos != 0) {
    char frac[16];
    // Takes the shortest of three, six or nine digits that loses nothing: 250'000'000 gives
    // ".250", 1'000 gives ".000001" and 1'500 gives ".000001500".
    if (instant.nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", instant.nanos / 1'000'000);
    else if (instant.nanos % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", instant.nanos / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", instant.nanos);
    out += frac;
  }
  out += 'Z';
  return out;
}

void vq_json_read(veltranquist_json::tag<UtcInstant>, const veltranquist_json::Value& v, UtcInstant& out) {
  if (!v.is_string()) v.invalid_type("an RFC 3339 date-time");
  auto parsed = parse_utc(v.str());
  if (!parsed) v.fail(parsed.error().message());
  // Dereferences parsed without a further test, so it relies on fail not returning.
  out = *parsed;
}

void vq_json_write(veltranquist_json::Writer& w, const UtcInstant& instant) { w.string(format_utc(instant)); }

}  // namespace veltranquist_models::rfc3339
