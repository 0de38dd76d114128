/*
 * Checks a desktop policy against a catalogue of known settings. DesktopPolicy::validate reads the
 * catalogue, then passes each setting to check_setting, which looks up its row and tests the
 * value's type, bounds and allowed values, then the members of objects through check_members, and
 * last the rules tied to single keys. The first refusal ends the whole run and is returned as a
 * DesktopPolicyError, so the order of the checks decides which error is reported.
 */
#include <veltranquist_models/bridge/desktop_policy.hpp>

#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_models/bridge/desktop_policy/catalog_document.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace veltranquist_models::bridge::desktop_policy {

namespace json = boost::json;

// A default value points at a JSON null rather than at nothing, so it can be dereferenced like any
// other.
JsonValue::JsonValue() : value_(std::make_shared<const json::value>()) {}

JsonValue::JsonValue(json::value value) : value_(std::make_shared<const json::value>(std::move(value))) {}

// Compares the JSON held, not the pointers, so two values built separately from equal JSON are
// equal.
bool operator==(const JsonValue& a, const JsonValue& b) { return *a == *b; }

// Linear search; the first row with the key wins. The pointer refers into this catalogue's
// settings, so it must not outlive the catalogue or a change to that list.
const DesktopSetting* DesktopSettingsCatalog::find(std::string_view key) const {
  auto row = std::ranges::find(settings, key, &DesktopSetting::key);
  return row == settings.end() ? nullptr : &*row;
}

// ---- Reading the catalogue document ----

namespace {

template <class T>
using Read = std::expected<T, CatalogReadError>;

}  // namespace

Read<DesktopSettingsCatalog> read_catalog(std::string_view document) {
  auto catalog = veltranquist_json::from_str<DesktopSettingsCatalog>(document);
  if (!catalog) return std::unexpected(CatalogReadError{catalog.error().message()});
  return std::move(*catalog);
}

// Parses the document anew on every call and hands the caller its own catalogue.
Read<DesktopSettingsCatalog> settings_catalog() { return read_catalog(catalog_document::text()); }

// ---- Validation ----

namespace {

using error::DesktopPolicyError;
using Check = std::expected<void, DesktopPolicyError>;

// Refused by name, whatever the catalogue says: telemetry transport belongs to the Bridge.
constexpr std::array<std::string_view, 5> always_reserved = {"otlpEndpoint", "otlpAuthMode", "otlpHeaders",
                                                             "otlpHeadersHelper", "otlpResourceAttributes"};

// Each of these must be present in an inferenceModelPricing object; check_members looks for them.
constexpr std::array<std::string_view, 5> pricing_members = {"name", "inputPerMtok", "outputPerMtok",
                                                             "cacheReadPerMtok", "cacheWritePerMtok"};

// Counted with scalar_count, not in bytes: 3000 passes, 3001 is refused.
constexpr std::size_t instructions_limit = 3000;

std::unexpected<DesktopPolicyError> refuse(DesktopPolicyError::Kind kind) {
  return std::unexpected(DesktopPolicyError{std::move(kind)});
}

// Boost.JSON parses a whole number into int64 when it fits and into uint64 only above that, so
// both kinds are accepted. Negative numbers and doubles give nullopt, even 5.0.
std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

template <class Is>
bool list_of(const json::value& v, Is is) {
  // An empty array passes, whatever the element test.
  return v.is_array() && std::ranges::all_of(v.get_array(), is);
}

// "integer" here means a non-negative whole number, so -1 fails it but passes as "number". A type
// name not listed here matches no value, so its setting is refused.
bool satisfies_type(std::string_view type, const json::value& v) {
  if (type == "boolean") return v.is_bool();
  if (type == "integer") return as_u64(v).has_value();
  if (type == "number") return v.is_number();
  if (type == "string" || type == "enum") return v.is_string();
  if (type == "object") return v.is_object();
  if (type == "string[]" || type == "enum[]") return list_of(v, [](const json::value& e) { return e.is_string(); });
  if (type == "object[]") return list_of(v, [](const json::value& e) { return e.is_object(); });
  return false;
}

// An empty allowed list means no restriction. Otherwise a single value must be one of the listed
// strings, and an array must hold nothing else.
bool satisfies_values(const std::vector<std::string>& allowed, const json::value& v) {
  if (allowed.empty()) return true;
  auto is_allowed = [&](const json::value& e) {
    return e.is_string() && std::ranges::find(allowed, std::string_view(e.get_string())) != allowed.end();
  };
  if (v.is_array()) return std::ranges::all_of(v.get_array(), is_allowed);
  return is_allowed(v);
}

// Bounds hold for every number, so a fraction cannot slip past a bound that a whole number
// of the same size would hit (the pricing multiplier is the only bounded number setting).
bool within_bounds(const DesktopSetting& row, const json::value& v) {
  if (!v.is_number()) return true;
  if (auto n = as_u64(v)) return (!row.min || *n >= *row.min) && (!row.max || *n <= *row.max);
  if (v.is_int64()) return !row.min;  // negative: below any lower bound
  // Only doubles get here. With a max of 10, 10.5 is refused; NaN fails as soon as either bound is
  // set, since its comparisons are false.
  double d = v.get_double();
  return (!row.min || d >= static_cast<double>(*row.min)) && (!row.max || d <= static_cast<double>(*row.max));
}

// The value must already be known to be a number, because the last line reads it as a double
// without asking.
bool is_finite_non_negative(const json::value& v) {
  if (v.is_int64()) return v.get_int64() >= 0;
  if (v.is_uint64()) return true;
  return std::isfinite(v.get_double()) && v.get_double() >= 0.0;  // -0.0 counts as zero
}

using veltranquist_identifiers::unicode::scalar_count;

[[nodiscard]] Check check_members(const DesktopSetting& row, const json::object& object) {
  for (const auto& member : object) {
    std::string_view name = member.key();
    auto refused = [&] { return refuse(error::Field{row.key, std::string(name)}); };
    // Dotted names describe members of nested objects, never a member of this one.
    auto field = name.find('.') == std::string_view::npos ? row.fields.find(name) : row.fields.end();
    if (field == row.fields.end()) return refused();
    const DesktopField& f = field->second;
    const json::value& v = member.value();
    if (!satisfies_type(f.type, v) || !satisfies_values(f.values, v)) return refused();
    // The type test lets any number through, so the sign and finiteness are tested separately,
    // after it.
    if (f.type == "number" && !is_finite_non_negative(v)) return refused();
  }
  // The loop only judges members that are there; required ones are looked for afterwards.
  if (row.key == "inferenceModelPricing") {
    for (std::string_view required : pricing_members)
      if (!object.contains(required)) return refuse(error::PricingFields{});
  }
  if ((row.key == "allowedPluginMcpServers" || row.key == "deniedPluginMcpServers") && !object.contains("serverUrl"))
    return refuse(error::ServerUrl{row.key});
  return {};
}

[[nodiscard]] Check check_setting(const DesktopSettingsCatalog& catalog, const std::string& key,
                                  const json::value& value) {
  const DesktopSetting* row = catalog.find(key);
  // The lookup comes first, so a reserved name with no row in the catalogue is reported as
  // Unsupported, not Reserved.
  if (!row) return refuse(error::Unsupported{key});
  if (row->disposition == "bridge-owned" || row->disposition == "inapplicable" ||
      std::ranges::find(always_reserved, key) != always_reserved.end())
    return refuse(error::Reserved{key});
  if (!satisfies_type(row->type, value)) return refuse(error::InvalidType{key, row->type});
  if (!within_bounds(*row, value)) return refuse(error::Range{key});
  if (!satisfies_values(row->values, value)) return refuse(error::EnumValue{key});
  if (!row->fields.empty()) {
    if (value.is_object()) {
      if (auto checked = check_members(*row, value.get_object()); !checked) return checked;
    } else if (value.is_array()) {
      for (const json::value& element : value.get_array()) {
        // Elements that are not objects have no members to check; whether they are allowed was
        // settled by the type check above.
        if (!element.is_object()) continue;
        if (auto checked = check_members(*row, element.get_object()); !checked) return checked;
      }
    }
  }
  // Each tool's decision must be the string "allow" or "ask"; "deny" or true is refused, while an
  // empty object passes.
  if (key == "builtinToolPolicy" && value.is_object()) {
    for (const auto& decision : value.get_object()) {
      const json::value& v = decision.value();
      if (!v.is_string() || (v.get_string() != "allow" && v.get_string() != "ask"))
        return refuse(error::ToolDecision{});
    }
  }
  if (key == "organizationInstructions" && value.is_string() && scalar_count(value.get_string()) > instructions_limit)
    return refuse(error::InstructionsLength{});
  // Only an empty list is accepted for this key.
  if (key == "otlpContentCapture" && value.is_array() && !value.get_array().empty())
    return refuse(error::ContentCapture{});
  return {};
}

}  // namespace

Check DesktopPolicy::validate() const {
  // Schema 0 is the manifest's "no policy" value; it may not carry settings.
  if (schema_version != 1 && !(schema_version == 0 && settings.empty())) return refuse(error::SchemaVersion{});
  // Read even when there are no settings, so a catalogue that cannot be read fails an empty policy
  // too.
  auto catalog = settings_catalog();
  if (!catalog) return refuse(error::Catalog{catalog.error().message()});
  for (const auto& [key, value] : settings) {
    if (auto checked = check_setting(*catalog, key, *value); !checked) return checked;
  }
  return {};
}

}  // namespace veltranquist_models::bridge::desktop_policy
