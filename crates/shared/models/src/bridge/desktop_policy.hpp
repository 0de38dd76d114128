#pragma once

// The operator's Claude Desktop policy carried in the signed manifest, and the settings
// catalogue that says which Desktop settings exist, their JSON shape and who may set them.

#include <boost/json/fwd.hpp>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/desktop_policy/error.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_models::bridge::desktop_policy {

// A JSON value of any type. Held immutably behind a shared pointer so that records can carry
// it (and be copied cheaply) without every includer pulling in the Boost.JSON headers.
class JsonValue {
 public:
  JsonValue();  // JSON null
  explicit JsonValue(boost::json::value value);

  const boost::json::value& get() const noexcept { return *value_; }
  const boost::json::value& operator*() const noexcept { return *value_; }
  const boost::json::value* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<const boost::json::value> value_;
};

// The operator's Claude Desktop settings. Only exists after `validate` accepted it.
struct DesktopPolicy {
  std::uint32_t schema_version = 1;
  // Setting key to its value, in ascending byte order of the key.
  std::map<std::string, JsonValue, std::less<>> settings;

  // Checks every setting against the catalogue, in key order; the first failure is returned.
  [[nodiscard]] std::expected<void, error::DesktopPolicyError> validate() const;

  friend bool operator==(const DesktopPolicy&, const DesktopPolicy&) = default;
};

// Any JSON value, kept as read.
void vq_json_read(veltranquist_json::tag<JsonValue>, const veltranquist_json::Value& v, JsonValue& out);
void vq_json_write(veltranquist_json::Writer& w, const JsonValue& value);
inline std::string_view vq_json_expected(veltranquist_json::tag<JsonValue>) { return "any valid JSON value"; }

// Only "schema_version" (default 1) and "settings" (later duplicate keys win) are
// admitted; the policy read then runs `validate` and fails with the refusal's text, so
// an unchecked policy never reaches memory.
void vq_json_read(veltranquist_json::tag<DesktopPolicy>, const veltranquist_json::Value& v, DesktopPolicy& out);
void vq_json_write(veltranquist_json::Writer& w, const DesktopPolicy& policy);
inline std::string_view vq_json_expected(veltranquist_json::tag<DesktopPolicy>) { return "struct DesktopPolicy"; }

// One member that an object-typed setting (or each object of a list setting) may carry.
struct DesktopField {
  std::string type;
  std::vector<std::string> values;  // empty: unrestricted

  friend bool operator==(const DesktopField&, const DesktopField&) = default;
};
VQ_JSON_RECORD(DesktopField, req("type", &DesktopField::type), def("values", &DesktopField::values))

// One documented Claude Desktop setting.
struct DesktopSetting {
  std::string key;  // matched case-sensitively
  // "string", "integer", "number", "boolean", "enum", "object", "string[]", "enum[]", "object[]"
  std::string type;
  std::optional<std::string> min_version;  // lowest Desktop version that knows it, "1.2581.0"
  // "operator-configurable", "default", "bridge-owned" or "inapplicable"
  std::string disposition;
  std::vector<std::string> values;  // allowed texts; empty: unrestricted
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
  // Applied by the policy writer when the operator does not set the setting.
  std::optional<JsonValue> default_value;
  std::map<std::string, DesktopField, std::less<>> fields;

  friend bool operator==(const DesktopSetting&, const DesktopSetting&) = default;
};
VQ_JSON_RECORD(DesktopSetting, req("key", &DesktopSetting::key), req("type", &DesktopSetting::type),
               opt("min_version", &DesktopSetting::min_version), req("disposition", &DesktopSetting::disposition),
               def("values", &DesktopSetting::values), opt("min", &DesktopSetting::min),
               opt("max", &DesktopSetting::max), opt("default", &DesktopSetting::default_value),
               def("fields", &DesktopSetting::fields))

struct DesktopSettingsCatalog {
  std::uint32_t schema_version = 0;
  std::vector<DesktopSetting> settings;  // document order

  // The first row whose key equals `key` byte for byte.
  const DesktopSetting* find(std::string_view key) const;
};
VQ_JSON_RECORD(DesktopSettingsCatalog, req("schema_version", &DesktopSettingsCatalog::schema_version),
               req("settings", &DesktopSettingsCatalog::settings))

// Why a catalogue document could not be read.
struct CatalogReadError {
  std::string text;

  std::string message() const { return text; }
  bool operator==(const CatalogReadError&) const = default;
};

// Parses the embedded catalogue anew; callers keep the result only for one operation.
[[nodiscard]] std::expected<DesktopSettingsCatalog, CatalogReadError> settings_catalog();

// Parses a catalogue document: one JSON object, nothing but white space after it.
[[nodiscard]] std::expected<DesktopSettingsCatalog, CatalogReadError> read_catalog(std::string_view document);

}  // namespace veltranquist_models::bridge::desktop_policy
