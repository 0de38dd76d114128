#pragma once
// JSON form of RFC 3339 date-times: read from text with an offset, held and written in UTC.
#include <string>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/rfc3339.hpp>

namespace veltranquist_models::rfc3339 {

// "YYYY-MM-DDTHH:MM:SSZ", with ".fff", ".ffffff" or ".fffffffff" when the instant has a fraction.
std::string format_utc(const UtcInstant& instant);

void vq_json_read(veltranquist_json::tag<UtcInstant>, const veltranquist_json::Value& v, UtcInstant& out);
void vq_json_write(veltranquist_json::Writer& w, const UtcInstant& instant);
inline std::string_view vq_json_expected(veltranquist_json::tag<UtcInstant>) { return "an RFC 3339 date-time"; }

}  // namespace veltranquist_models::rfc3339
