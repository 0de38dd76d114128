#pragma once
// A date-time that gateway records carry as RFC 3339 text: any offset is accepted
// on reading, the value is held in UTC and written back in UTC with "Z".
#include <compare>
#include <string>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/rfc3339.hpp>

namespace veltranquist_models::datetime {

struct UtcDateTime {
  rfc3339::UtcInstant instant;

  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
  friend std::strong_ordering operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// "YYYY-MM-DDTHH:MM:SS" with the fraction in 3, 6 or 9 digits when there is one,
// then "Z".
std::string format(const rfc3339::UtcInstant& instant);
inline std::string format(const UtcDateTime& t) { return format(t.instant); }

void vq_json_read(veltranquist_json::tag<UtcDateTime>, const veltranquist_json::Value& v, UtcDateTime& out);
void vq_json_write(veltranquist_json::Writer& w, const UtcDateTime& t);

}  // namespace veltranquist_models::datetime

namespace veltranquist_models {
using datetime::UtcDateTime;
}  // namespace veltranquist_models
