/*
 * Maps the policy and its free-form setting values to and from JSON. Reading goes through a plain
 * twin record, which is validated as a DesktopPolicy before the caller's object is touched;
 * writing uses the same twin, so both directions share one set of keys.
 */
#include <veltranquist_models/bridge/desktop_policy.hpp>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::desktop_policy {

namespace {

// The policy as it stands in the document, before validation.
struct UncheckedPolicy {
  std::uint32_t schema_version = 1;
  std::map<std::string, JsonValue, std::less<>> settings;
};
VQ_JSON_RECORD_IMPL(UncheckedPolicy, "DesktopPolicy", true, def("schema_version", &UncheckedPolicy::schema_version),
                    def("settings", &UncheckedPolicy::settings))

}  // namespace

void vq_json_read(veltranquist_json::tag<JsonValue>, const veltranquist_json::Value& v, JsonValue& out) {
  out = JsonValue(veltranquist_json::to_boost(v));
}

void vq_json_write(veltranquist_json::Writer& w, const JsonValue& value) { veltranquist_json::write_boost(w, *value); }

void vq_json_read(veltranquist_json::tag<DesktopPolicy>, const veltranquist_json::Value& v, DesktopPolicy& out) {
  UncheckedPolicy raw;
  veltranquist_json::read_value(v, raw);
  DesktopPolicy policy{raw.schema_version, std::move(raw.settings)};
  // Validation covers the whole object, so the refusal is reported at its end offset. This must
  // stay ahead of the assignment to out.
  if (auto checked = policy.validate(); !checked) v.fail_at(v.end_offset(), checked.error().message());
  out = std::move(policy);
}

void vq_json_write(veltranquist_json::Writer& w, const DesktopPolicy& policy) {
  // Copying the settings map here copies shared pointers, not the JSON values.
  veltranquist_json::write_value(w, UncheckedPolicy{policy.schema_version, policy.settings});
}

}  // namespace veltranquist_models::bridge::desktop_policy
