/*
 * Converts between RFC 3339 text and UTC instants for the JSON codec. Reading goes through the
 * shared parser, writing through `format`, so an offset in the input comes back as "Z".
 */
#include <veltranquist_models/datetime.hpp>

#include <cstdio>

#include <date/date.h>

namespace veltranquist_models::datetime {

std::string format(const rfc3339::UtcInstant& instant) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the time of day stays non-negative before 1970: second -1
  // gives the previous day at 23:59:59.
  const auto day = floor<days>(instant.seconds);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{instant.seconds - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const std::uint32_t ns = instant.nanos;
  if (ns != 0) {
    // The shortest lossless width wins: 500'000'000 gives ".500", 1'500'000 gives ".001500".
    if (ns % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

void vq_json_read(veltranquist_json::tag<UtcDateTime>, const veltranquist_json::Value& v, UtcDateTime& out) {
  if (!v.is_string()) v.invalid_type("an RFC 3339 date and time string");
  auto parsed = rfc3339::parse_utc(v.str());
  // `fail` does not return, so the dereference below needs a parsed value.
  if (!parsed) v.fail(parsed.error().message());
  out.instant = *parsed;
}

void vq_json_write(veltranquist_json::Writer& w, const UtcDateTime& t) { w.string(format(t.instant)); }

}  // namespace veltranquist_models::datetime
