#include <veltranquist_models/bridge/desktop_policy.hpp>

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

JsonValue::JsonValue() : value_(std::make_shared<const json::value>()) {}

JsonValue::JsonValue(json::value value)
    : value_(std::make_shared<const json::value>(std::move(value))) {}

bool operator==(const JsonValue& a, const JsonValue& b) { return *a == *b; }

const DesktopSetting* DesktopSettingsCatalog::find(std::string_view key) const {
  auto row = std::ranges::find(settings, key, &DesktopSetting::key);
  return row == settings.end() ? nullptr : &*row;
}

// ---- Reading the catalogue document ----

namespace {

template <class T>
using Read = std::expected<T, CatalogReadError>;

std::unexpected<CatalogReadError> failure(std::string text) {
  return std::unexpected(CatalogReadError{std::move(text)});
}

std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + json::serialize(v) + "`";
    case json::kind::string: return "string " + json::serialize(v);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::unexpected<CatalogReadError> invalid_type(const json::value& v, std::string_view expected) {
  return failure("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Read<const json::object*> record(const json::value& v, std::string_view name) {
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(name));
  return &v.get_object();
}

Read<const json::value*> required(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return failure("missing field `" + std::string(key) + "`");
  return &it->value();
}

template <class T>
Read<T> required(const json::object& o, std::string_view key,
                 Read<T> (*read)(const json::value&)) {
  auto v = required(o, key);
  if (!v) return std::unexpected(v.error());
  return read(**v);
}

// An absent key and null both give nothing.
const json::value* optional(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

Read<std::string> read_text(const json::value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::string(v.get_string());
}

Read<std::uint64_t> read_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_int64()) return failure("invalid value: " + describe(v) + ", expected u64");
  return invalid_type(v, "u64");
}

Read<std::uint32_t> read_u32(const json::value& v) {
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  if (*n > std::numeric_limits<std::uint32_t>::max())
    return failure("invalid value: " + describe(v) + ", expected u32");
  return static_cast<std::uint32_t>(*n);
}

Read<std::vector<std::string>> read_texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (!it->value().is_array()) return invalid_type(it->value(), "a sequence");
  for (const json::value& item : it->value().get_array()) {
    auto text = read_text(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Read<DesktopField> read_field(const json::value& v) {
  auto o = record(v, "DesktopField");
  if (!o) return std::unexpected(o.error());
  auto type = required(**o, "type", read_text);
  if (!type) return std::unexpected(type.error());
  auto values = read_texts(**o, "values");
  if (!values) return std::unexpected(values.error());
  return DesktopField{std::move(*type), std::move(*values)};
}

Read<DesktopSetting> read_setting(const json::value& v) {
  auto o = record(v, "DesktopSetting");
  if (!o) return std::unexpected(o.error());
  const json::object& row = **o;
  DesktopSetting out;
  for (auto [key, target] : {std::pair{"key", &out.key}, std::pair{"type", &out.type},
                             std::pair{"disposition", &out.disposition}}) {
    auto text = required(row, key, read_text);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  if (const json::value* t = optional(row, "min_version")) {
    auto text = read_text(*t);
    if (!text) return std::unexpected(text.error());
    out.min_version = std::move(*text);
  }
  auto values = read_texts(row, "values");
  if (!values) return std::unexpected(values.error());
  out.values = std::move(*values);
  for (auto [key, target] : {std::pair{"min", &out.min}, std::pair{"max", &out.max}}) {
    if (const json::value* n = optional(row, key)) {
      auto bound = read_u64(*n);
      if (!bound) return std::unexpected(bound.error());
      *target = *bound;
    }
  }
  if (const json::value* d = optional(row, "default")) out.default_value = JsonValue(*d);
  if (auto it = row.find("fields"); it != row.end()) {
    if (!it->value().is_object()) return invalid_type(it->value(), "a map");
    for (const auto& member : it->value().get_object()) {
      auto field = read_field(member.value());
      if (!field) return std::unexpected(field.error());
      out.fields.insert_or_assign(std::string(member.key()), std::move(*field));
    }
  }
  return out;
}

}  // namespace

Read<DesktopSettingsCatalog> read_catalog(std::string_view document) {
  json::parse_options options;
  options.max_depth = 128;
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(document.data(), document.size()), ec, {},
                                 options);
  if (ec) return failure(ec.message());
  auto o = record(root, "DesktopSettingsCatalog");
  if (!o) return std::unexpected(o.error());
  DesktopSettingsCatalog out;
  auto version = required(**o, "schema_version", read_u32);
  if (!version) return std::unexpected(version.error());
  out.schema_version = *version;
  auto rows = required(**o, "settings");
  if (!rows) return std::unexpected(rows.error());
  if (!(*rows)->is_array()) return invalid_type(**rows, "a sequence");
  for (const json::value& row : (*rows)->get_array()) {
    auto setting = read_setting(row);
    if (!setting) return std::unexpected(setting.error());
    out.settings.push_back(std::move(*setting));
  }
  return out;
}

Read<DesktopSettingsCatalog> settings_catalog() { return read_catalog(catalog_document::text()); }

// ---- Validation ----

namespace {

using error::DesktopPolicyError;
using Check = std::expected<void, DesktopPolicyError>;

// Refused by name, whatever the catalogue says: telemetry transport belongs to the Bridge.
constexpr std::array<std::string_view, 5> always_reserved = {
    "otlpEndpoint", "otlpAuthMode", "otlpHeaders", "otlpHeadersHelper", "otlpResourceAttributes"};

constexpr std::array<std::string_view, 5> pricing_members = {
    "name", "inputPerMtok", "outputPerMtok", "cacheReadPerMtok", "cacheWritePerMtok"};

constexpr std::size_t instructions_limit = 3000;

std::unexpected<DesktopPolicyError> refuse(DesktopPolicyError::Kind kind) {
  return std::unexpected(DesktopPolicyError{std::move(kind)});
}

std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

template <class Is>
bool list_of(const json::value& v, Is is) {
  return v.is_array() && std::ranges::all_of(v.get_array(), is);
}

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

bool satisfies_values(const std::vector<std::string>& allowed, const json::value& v) {
  if (allowed.empty()) return true;
  auto is_allowed = [&](const json::value& e) {
    return e.is_string() && std::ranges::find(allowed, std::string_view(e.get_string())) !=
                                allowed.end();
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
  double d = v.get_double();
  return (!row.min || d >= static_cast<double>(*row.min)) &&
         (!row.max || d <= static_cast<double>(*row.max));
}

bool is_finite_non_negative(const json::value& v) {
  if (v.is_int64()) return v.get_int64() >= 0;
  if (v.is_uint64()) return true;
  return std::isfinite(v.get_double()) && v.get_double() >= 0.0;  // -0.0 counts as zero
}

std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Check check_members(const DesktopSetting& row, const json::object& object) {
  for (const auto& member : object) {
    std::string_view name = member.key();
    auto refused = [&] { return refuse(error::Field{row.key, std::string(name)}); };
    // Dotted names describe members of nested objects, never a member of this one.
    auto field = name.find('.') == std::string_view::npos ? row.fields.find(name)
                                                          : row.fields.end();
    if (field == row.fields.end()) return refused();
    const DesktopField& f = field->second;
    const json::value& v = member.value();
    if (!satisfies_type(f.type, v) || !satisfies_values(f.values, v)) return refused();
    if (f.type == "number" && !is_finite_non_negative(v)) return refused();
  }
  if (row.key == "inferenceModelPricing") {
    for (std::string_view required : pricing_members)
      if (!object.contains(required)) return refuse(error::PricingFields{});
  }
  if ((row.key == "allowedPluginMcpServers" || row.key == "deniedPluginMcpServers") &&
      !object.contains("serverUrl"))
    return refuse(error::ServerUrl{row.key});
  return {};
}

Check check_setting(const DesktopSettingsCatalog& catalog, const std::string& key,
                    const json::value& value) {
  const DesktopSetting* row = catalog.find(key);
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
        if (!element.is_object()) continue;
        if (auto checked = check_members(*row, element.get_object()); !checked) return checked;
      }
    }
  }
  if (key == "builtinToolPolicy" && value.is_object()) {
    for (const auto& decision : value.get_object()) {
      const json::value& v = decision.value();
      if (!v.is_string() || (v.get_string() != "allow" && v.get_string() != "ask"))
        return refuse(error::ToolDecision{});
    }
  }
  if (key == "organizationInstructions" && value.is_string() &&
      scalar_count(value.get_string()) > instructions_limit)
    return refuse(error::InstructionsLength{});
  if (key == "otlpContentCapture" && value.is_array() && !value.get_array().empty())
    return refuse(error::ContentCapture{});
  return {};
}

}  // namespace

Check DesktopPolicy::validate() const {
  // Schema 0 is the manifest's "no policy" value; it may not carry settings.
  if (schema_version != 1 && !(schema_version == 0 && settings.empty()))
    return refuse(error::SchemaVersion{});
  auto catalog = settings_catalog();
  if (!catalog) return refuse(error::Catalog{catalog.error().message()});
  for (const auto& [key, value] : settings) {
    if (auto checked = check_setting(*catalog, key, *value); !checked) return checked;
  }
  return {};
}

}  // namespace veltranquist_models::bridge::desktop_policy
