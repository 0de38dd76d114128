/*
 * Checks the desktop settings catalogue and the validation of a DesktopPolicy against it. The
 * first half loads the built-in catalogue once through catalog(), pins its counts, reasons and
 * chosen rows, and feeds small documents to read_catalog to fix what the reader refuses or
 * ignores. The second half turns JSON text into a policy with policy(), calls validate() and
 * compares the single error it returns. Those cases are tables that all run through one
 * parameterised test, and the final test joins the halves by validating the catalogue's own
 * default values.
 */
#include <veltranquist_models/bridge/desktop_policy.hpp>
#include <veltranquist_models/bridge/desktop_policy/catalog_document.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace dp = veltranquist_models::bridge::desktop_policy;
namespace err = veltranquist_models::bridge::desktop_policy::error;
namespace json = boost::json;

namespace {

// The static local is built on the first call and lives until the program ends, so references and
// pointers into it stay valid across tests. A load failure throws, because gtest's ASSERT macros
// need a function returning void. After a throw the static stays uninitialised, so the next test
// that calls this tries again and fails with the same message.
const dp::DesktopSettingsCatalog& catalog() {
  static const dp::DesktopSettingsCatalog loaded = [] {
    auto c = dp::settings_catalog();
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }();
  return loaded;
}

// Returns a reference into the static catalogue, so callers may keep it. A missing key throws,
// which gtest reports as a failure of that test instead of a null dereference.
const dp::DesktopSetting& row(std::string_view key) {
  const dp::DesktopSetting* found = catalog().find(key);
  if (!found) throw std::runtime_error("no catalogue row " + std::string(key));
  return *found;
}

// ---- Catalogue ----

TEST(DesktopSettingsCatalog, GroupsTypesAndColumnsHaveTheDocumentedCounts) {
  const auto& rows = catalog().settings;
  ASSERT_EQ(rows.size(), 142u);
  EXPECT_EQ(catalog().schema_version, 1u);

  std::map<std::string, int> by_disposition, by_type;
  std::set<std::string> keys;
  int with_values = 0, with_bounds = 0, with_default = 0, with_fields = 0;
  for (const auto& r : rows) {
    ++by_disposition[r.disposition];
    ++by_type[r.type];
    keys.insert(r.key);
    // Each flag adds 0 or 1, so these totals count rows, not values or fields.
    with_values += !r.values.empty();
    // Tests whether the optionals hold a value, not whether the bound is nonzero, so a row with a
    // minimum of 0 is counted.
    with_bounds += r.min && r.max;
    // Bounds come in pairs: a row has both or neither, so with_bounds misses no row that has just
    // one.
    EXPECT_EQ(r.min.has_value(), r.max.has_value()) << r.key;
    with_fields += !r.fields.empty();
    if (r.default_value) {
      ++with_default;
      // Only rows of the "default" group may carry a default value. As both totals below are 15,
      // each row of that group has one.
      EXPECT_EQ(r.disposition, "default") << r.key;
    }
    // min_version is an optional, so it must be asserted before the next line dereferences it.
    ASSERT_TRUE(r.min_version) << r.key;
    EXPECT_TRUE(std::regex_match(*r.min_version, std::regex(R"(\d+\.\d+\.\d+)"))) << r.key;
  }
  // The four groups add up to the 142 rows: 56 + 15 + 34 + 37. The type counts below add up to 142
  // as well, so a row that moves between groups or types changes two numbers here.
  EXPECT_EQ(by_disposition,
            (std::map<std::string, int>{
                {"operator-configurable", 56}, {"default", 15}, {"bridge-owned", 34}, {"inapplicable", 37}}));
  EXPECT_EQ(by_type, (std::map<std::string, int>{{"string", 43},
                                                 {"boolean", 43},
                                                 {"enum", 15},
                                                 {"integer", 14},
                                                 {"object", 11},
                                                 {"object[]", 8},
                                                 {"string[]", 6},
                                                 {"number", 1},
                                                 {"enum[]", 1}}));
  // As many distinct keys as rows means that no key occurs twice, so a lookup by key has one
  // possible answer.
  EXPECT_EQ(keys.size(), 142u);
  EXPECT_EQ(with_values, 16);
  EXPECT_EQ(with_bounds, 12);
  EXPECT_EQ(with_default, 15);
  EXPECT_EQ(with_fields, 14);
  // The first and last keys pin the order of the rows, which the counts above cannot see.
  EXPECT_EQ(rows.front().key, "inferenceCustomHeaders");
  EXPECT_EQ(rows.back().key, "trustBootstrapDelivery");
}

// The reader skips the rows' reasons; the document still says why each row is owned as it is.
TEST(DesktopSettingsCatalog, EveryRowCarriesTheReasonOfItsGroup) {
  // doc is an object of its own, not a reference into the temporary parse result, so the
  // references taken in the loop stay valid.
  const auto doc = json::parse(dp::catalog_document::text()).as_object();
  std::map<std::pair<std::string, std::string>, int> by_reason;
  std::map<std::string, std::string> reason_of;
  for (const auto& r : doc.at("settings").as_array()) {
    const auto& o = r.as_object();
    const std::string key(o.at("key").as_string()), reason(o.at("reason").as_string());
    // Counting by the pair keeps a reason apart for each group, so a row with the right reason
    // under the wrong disposition changes the result.
    ++by_reason[{std::string(o.at("disposition").as_string()), reason}];
    reason_of[key] = reason;
  }
  // Within each group the counts add up to the group's size in the test above: 54 + 1 + 1 = 56, 13
  // + 2 = 15, 16 + 12 + 6 = 34, and 37. A row added to the catalogue must be counted in both
  // tests.
  EXPECT_EQ(
      by_reason,
      (std::map<std::pair<std::string, std::string>, int>{
          {{"operator-configurable", "Explicit deployment option; preserve current behavior when unset."}, 54},
          {{"operator-configurable",
            "Enable through the signed fleet policy only after native-tool routing is supported."},
           1},
          {{"operator-configurable",
            "Use the deployment name from the signed fleet policy; do not hard-code client branding in core."},
           1},
          {{"default",
            "Chosen fleet default for predictable 1M operation, updates, file analysis, or metadata diagnostics."},
           13},
          {{"default", "Enable normal public web tools and bundled skills."}, 2},
          {{"bridge-owned",
            "Bridge owns authentication and transport hardening; keep the signed gateway identity authoritative."},
           16},
          {{"bridge-owned", "Resolved from trusted gateway, identity, model, connector, or workspace sources."}, 12},
          {{"bridge-owned", "Authenticated Bridge telemetry transport and server-bound identity are authoritative."},
           6},
          {{"inapplicable", "Not used by the Bridge gateway deployment; do not emit."}, 37}}));
  // The counts don't say which rows hold the rare reasons, so those four rows are looked up by
  // key. at() throws if a key is gone.
  EXPECT_EQ(reason_of.at("inferenceModelPricingEnabled"),
            "Enable through the signed fleet policy only after native-tool routing is supported.");
  EXPECT_EQ(reason_of.at("deploymentDisplayName"),
            "Use the deployment name from the signed fleet policy; do not hard-code client branding in core.");
  EXPECT_EQ(reason_of.at("builtinToolPolicy"), "Enable normal public web tools and bundled skills.");
  EXPECT_EQ(reason_of.at("disableBundledSkills"), "Enable normal public web tools and bundled skills.");
}

TEST(DesktopSettingsCatalog, RowsReadExactly) {
  const auto& multiplier = row("inferenceModelPricingMultiplier");
  EXPECT_EQ(multiplier.type, "number");
  // The bounds are whole numbers even for a row of type "number"; fractions such as 0.5 are
  // compared with them during validation.
  EXPECT_EQ(multiplier.min, 0u);
  EXPECT_EQ(multiplier.max, 1u);

  ASSERT_TRUE(row("otlpContentCapture").default_value);
  // The first dereference opens the optional and the second the JsonValue inside it. An empty
  // array is a default that is present, which differs from having no default at all.
  EXPECT_EQ(**row("otlpContentCapture").default_value, json::array{});
  EXPECT_EQ(row("otlpContentCapture").values, (std::vector<std::string>{"userPrompts", "assistantResponses",
                                                                        "toolDetails", "toolContent", "rawApiBodies"}));
  ASSERT_TRUE(row("builtinToolPolicy").default_value);
  EXPECT_EQ(**row("builtinToolPolicy").default_value, json::parse(R"({"WebSearch": "allow", "WebFetch": "allow"})"));
  EXPECT_EQ(row("managedMcpServers").fields.size(), 39u);
  // The dotted name is a single key of the fields map, not a path into a nested map.
  EXPECT_TRUE(row("managedMcpServers").fields.contains("oauth.clientId"));
  EXPECT_EQ(row("inferenceIdpOidc").fields.size(), 11u);

  // Comparing whole rows also covers the members left out of the initialiser: they keep their
  // initial state, so a stray value list or field in the catalogue row would make the comparison
  // fail.
  dp::DesktopSetting idle{.key = "inferenceStreamIdleTimeoutSec",
                          .type = "integer",
                          .min_version = "1.44121.1",
                          .disposition = "default",
                          .min = 300,
                          .max = 1800,
                          .default_value = dp::JsonValue(300)};
  EXPECT_EQ(row("inferenceStreamIdleTimeoutSec"), idle);

  // Each field pairs a type with its permitted values; the list is empty except for the enum
  // field. The row has no bounds and no default value.
  dp::DesktopSetting import{.key = "claudeAiImport",
                            .type = "object",
                            .min_version = "1.10628.0",
                            .disposition = "operator-configurable",
                            .fields = {{"enabled", {"boolean", {}}},
                                       {"automatic3pImport", {"boolean", {}}},
                                       {"exportEnabled", {"boolean", {}}},
                                       {"bannerBehavior", {"enum", {"off", "detect", "show"}}}}};
  EXPECT_EQ(row("claudeAiImport"), import);

  dp::DesktopSetting provider{.key = "inferenceProvider",
                              .type = "enum",
                              .min_version = "1.2581.0",
                              .disposition = "bridge-owned",
                              .values = {"gateway", "anthropic", "bedrock", "mantle", "vertex", "foundry"}};
  EXPECT_EQ(row("inferenceProvider"), provider);

  EXPECT_EQ(row("bootstrapHeaders").disposition, "inapplicable");
  EXPECT_EQ(row("bootstrapHeaders").min_version, "1.32885.1");
}

TEST(DesktopSettingsCatalog, LookupIsExactAndCaseSensitive) {
  // A miss returns a null pointer. Neither letter case nor a trailing space is evened out before
  // the comparison.
  EXPECT_EQ(catalog().find("BANNER"), nullptr);
  EXPECT_EQ(catalog().find("banner "), nullptr);
  const dp::DesktopSetting* banner = catalog().find("banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->type, "object");
  // The whole map is compared, so a field added to the banner row has to be added here too.
  EXPECT_EQ(banner->fields, (std::map<std::string, dp::DesktopField, std::less<>>{{"enabled", {"boolean", {}}},
                                                                                  {"text", {"string", {}}},
                                                                                  {"backgroundColor", {"string", {}}},
                                                                                  {"textColor", {"string", {}}},
                                                                                  {"linkUrl", {"string", {}}}}));
}

TEST(DesktopSettingsCatalog, ReaderRefusesMalformedDocuments) {
  struct Case {
    const char* document;
    const char* error;
  };
  // An empty array is refused for its length, 0 of 2 elements, and not for its type. Bounds are
  // unsigned 64-bit numbers, so -1 fails while reading. 4294967296 is 2^32, one more than the
  // 32-bit schema_version can hold.
  const Case cases[] = {
      {R"({"schema_version": 1})", "missing field `settings`"},
      {R"({"settings": []})", "missing field `schema_version`"},
      {R"([])", "invalid length 0, expected struct DesktopSettingsCatalog with 2 elements"},
      {R"({"schema_version": 1, "settings": [{"type": "string", "disposition": "default"}]})", "missing field `key`"},
      {R"({"schema_version": 1, "settings": [{"key": "a", "type": "string",
            "disposition": "default", "fields": {"x": {}}}]})",
       "missing field `type`"},
      {R"({"schema_version": 1, "settings": [{"key": "a", "type": "integer",
            "disposition": "default", "min": -1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version": 4294967296, "settings": []})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto read = dp::read_catalog(c.document);
    ASSERT_FALSE(read) << c.document;
    // Only the start is compared, so whatever message() adds after the error text, such as a
    // position, is left open.
    EXPECT_TRUE(read.error().message().starts_with(c.error)) << c.document << ": " << read.error().message();
  }
  // Text after the complete document is an error. The next test ends its document with two spaces,
  // which are accepted.
  EXPECT_FALSE(dp::read_catalog(R"({"schema_version": 1, "settings": []} x)"));
}

TEST(DesktopSettingsCatalog, ReaderIgnoresUndocumentedKeysAndDefaultsOptionalColumns) {
  auto read = dp::read_catalog(R"({"schema_version": 2, "audited_at": "x", "settings": [
      {"key": "a", "type": "string", "section": "s", "group": "g", "disposition": "default",
       "reason": "r", "description": "d"}]}  )");
  ASSERT_TRUE(read) << read.error().message();
  // The reader takes any version that fits, here 2. The demand for version 1 belongs to the
  // validation of a policy, not to reading the catalogue.
  EXPECT_EQ(read->schema_version, 2u);
  ASSERT_EQ(read->settings.size(), 1u);
  // min_version, bounds, values, fields and the default value may all be absent and then stay
  // empty; only the three columns named here were given.
  EXPECT_EQ(read->settings[0], (dp::DesktopSetting{.key = "a", .type = "string", .disposition = "default"}));
}

// ---- Validation ----

dp::DesktopPolicy policy(std::string_view settings, std::uint32_t schema_version = 1) {
  // The members are filled in directly and not through vj::from_str, which validates while reading
  // and would refuse a bad policy before the test could call validate() itself.
  dp::DesktopPolicy p{.schema_version = schema_version};
  // The parsed value needs a name: a temporary parsed in the loop header could be destroyed before
  // the loop walks its members. Malformed text makes parse throw, so a typing mistake in a case
  // shows up as an exception and not as a validation error.
  const json::value parsed = json::parse(settings);
  for (const auto& member : parsed.as_object())
    p.settings.insert_or_assign(std::string(member.key()), dp::JsonValue(member.value()));
  return p;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string instructions(std::string_view unit, std::size_t n) {
  // Returns settings text like that of the other cases; policy() parses it again, so validation
  // sees the repeated string unchanged.
  return json::serialize(json::object{{"organizationInstructions", repeat(unit, n)}});
}

// One row of the validation tables. The name becomes part of the gtest name, so it must be unique
// within its table and use only letters, digits and underscores. schema_version comes last with a
// default, so that most rows can leave it out.
struct Case {
  std::string name;
  std::string settings;
  std::optional<err::DesktopPolicyError> error;  // none: accepted
  std::uint32_t schema_version = 1;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopPolicyValidation : public testing::TestWithParam<Case> {};

TEST_P(DesktopPolicyValidation, FirstFailureWins) {
  const Case& c = GetParam();
  // The policy is a temporary, so the result has to stand on its own once this statement ends.
  auto result = policy(c.settings, c.schema_version).validate();
  if (c.error) {
    ASSERT_FALSE(result) << "accepted " << c.settings;
    // Errors are compared as values, including the key and member they name, so the right kind of
    // error for the wrong setting still fails.
    EXPECT_EQ(result.error(), *c.error);
  } else {
    EXPECT_TRUE(result) << result.error();
  }
}

using E = err::DesktopPolicyError;
// Marks a row whose settings must be accepted: an empty error sends the test into its else branch.
const std::optional<E> ok = std::nullopt;

// The five pricing members without the surrounding braces, so that a case can close the object as
// it is or append one more member first.
const std::string full_price =
    R"("name": "sonnet", "inputPerMtok": 3, "outputPerMtok": 15.5, "cacheReadPerMtok": 0.3, )"
    R"("cacheWritePerMtok": 3.75)";

// The version is checked before any setting: with version 2 the reserved "bootstrapUrl" is never
// reported. Version 0 passes only with no settings at all, and a single valid setting turns it
// into a version error.
INSTANTIATE_TEST_SUITE_P(
    Schema, DesktopPolicyValidation,
    testing::Values(Case{"version_two", "{}", E{err::SchemaVersion{}}, 2},
                    Case{"version_two_before_settings", R"({"bootstrapUrl": 1})", E{err::SchemaVersion{}}, 2},
                    Case{"version_zero_empty", "{}", ok, 0},
                    Case{"version_zero_with_setting", R"({"chatTabEnabled": true})", E{err::SchemaVersion{}}, 0},
                    Case{"version_one_empty", "{}", ok}),
    [](const auto& info) { return info.param.name; });

// Just one error is returned, so the order of the checks is part of the contract. Keys go by byte
// value, not by their order in the text: "B" (0x42) precedes "b" (0x62), so "Banner" is reported
// before "banner". A valid setting does not end the walk. Within a list, the empty first element
// fails before the negative price in the second. Within an element, the members present are
// checked before the required ones, so "currency" is reported and not the missing prices.
INSTANTIATE_TEST_SUITE_P(
    Ordering, DesktopPolicyValidation,
    testing::Values(Case{"keys_in_byte_order", R"({"zzz": 1, "banner": 5})", E{err::InvalidType{"banner", "object"}}},
                    Case{"upper_case_sorts_first", R"({"banner": 5, "Banner": true})", E{err::Unsupported{"Banner"}}},
                    Case{"earlier_key_wins", R"({"chatSessionRetentionDays": 0, "bootstrapUrl": "x"})",
                         E{err::Reserved{"bootstrapUrl"}}},
                    Case{"every_setting_is_checked", R"({"chatTabEnabled": true, "sshTransport": "telnet"})",
                         E{err::EnumValue{"sshTransport"}}},
                    Case{"list_elements_in_order", R"({"inferenceModelPricing": [{}, {"inputPerMtok": -1}]})",
                         E{err::PricingFields{}}},
                    Case{"members_before_required_members", R"({"inferenceModelPricing": [{"currency": "EUR"}]})",
                         E{err::Field{"inferenceModelPricing", "currency"}}}),
    [](const auto& info) { return info.param.name; });

// The key is judged before its value: "inferenceModels" gives the same error with a string as with
// a list. Settings owned by the Bridge and inapplicable ones share the Reserved error, while a key
// missing from the catalogue, even by letter case alone, is Unsupported. Rows of the "default"
// group are not reserved, so a policy may set them.
INSTANTIATE_TEST_SUITE_P(
    KeysAndReservation, DesktopPolicyValidation,
    testing::Values(
        Case{"reserved_before_type", R"({"inferenceModels": "not a list"})", E{err::Reserved{"inferenceModels"}}},
        Case{"reserved_well_formed", R"({"inferenceModels": []})", E{err::Reserved{"inferenceModels"}}},
        Case{"bridge_owned_telemetry", R"({"otlpEndpoint": "https://collector"})", E{err::Reserved{"otlpEndpoint"}}},
        Case{"bridge_owned_headers", R"({"otlpHeaders": {}})", E{err::Reserved{"otlpHeaders"}}},
        Case{"inapplicable", R"({"bootstrapUrl": "https://boot"})", E{err::Reserved{"bootstrapUrl"}}},
        Case{"misspelled", R"({"inferenceGatewayBaseurl": "https://gw"})",
             E{err::Unsupported{"inferenceGatewayBaseurl"}}},
        Case{"case_differs", R"({"BANNER": {}})", E{err::Unsupported{"BANNER"}}},
        Case{"default_row_may_be_set", R"({"disableAutoUpdates": true})", ok}),
    [](const auto& info) { return info.param.name; });

// Bounds are inclusive: 1 and 3650 pass, 0 and 3651 fail. An integer must be written as a
// non-negative whole number, so -5, 30.0 and 3e1 are type errors, although the last two equal 30.
// 18446744073709551615 is 2^64 - 1 and needs unsigned handling. A "number" takes whole and
// fractional forms, so both -1 and -0.5 pass the type check and fail the range 0 to 1.
INSTANTIATE_TEST_SUITE_P(
    TypesAndRanges, DesktopPolicyValidation,
    testing::Values(
        Case{"below_range", R"({"chatSessionRetentionDays": 0})", E{err::Range{"chatSessionRetentionDays"}}},
        Case{"range_low_end", R"({"chatSessionRetentionDays": 1})", ok},
        Case{"range_high_end", R"({"chatSessionRetentionDays": 3650})", ok},
        Case{"above_range", R"({"chatSessionRetentionDays": 3651})", E{err::Range{"chatSessionRetentionDays"}}},
        Case{"negative_integer", R"({"chatSessionRetentionDays": -5})",
             E{err::InvalidType{"chatSessionRetentionDays", "integer"}}},
        Case{"fraction_for_integer", R"({"chatSessionRetentionDays": 30.0})",
             E{err::InvalidType{"chatSessionRetentionDays", "integer"}}},
        Case{"exponent_for_integer", R"({"chatSessionRetentionDays": 3e1})",
             E{err::InvalidType{"chatSessionRetentionDays", "integer"}}},
        Case{"text_for_integer", R"({"chatSessionRetentionDays": "30"})",
             E{err::InvalidType{"chatSessionRetentionDays", "integer"}}},
        Case{"largest_integer", R"({"inferenceMaxTokensPerWindow": 18446744073709551615})", ok},
        Case{"zero_lower_bound", R"({"relaunchEnforcementHours": 0})", ok},
        Case{"default_row_range", R"({"mcpToolTimeoutSec": 59})", E{err::Range{"mcpToolTimeoutSec"}}},
        Case{"number_fraction", R"({"inferenceModelPricingMultiplier": 0.5})", ok},
        Case{"number_at_bound", R"({"inferenceModelPricingMultiplier": 1})", ok},
        Case{"number_whole_above", R"({"inferenceModelPricingMultiplier": 2})",
             E{err::Range{"inferenceModelPricingMultiplier"}}},
        Case{"number_fraction_above", R"({"inferenceModelPricingMultiplier": 1.5})",
             E{err::Range{"inferenceModelPricingMultiplier"}}},
        Case{"number_negative_fraction", R"({"inferenceModelPricingMultiplier": -0.5})",
             E{err::Range{"inferenceModelPricingMultiplier"}}},
        Case{"number_negative_integer", R"({"inferenceModelPricingMultiplier": -1})",
             E{err::Range{"inferenceModelPricingMultiplier"}}},
        Case{"text_for_number", R"({"inferenceModelPricingMultiplier": "0.5"})",
             E{err::InvalidType{"inferenceModelPricingMultiplier", "number"}}},
        Case{"text_for_boolean", R"({"chatTabEnabled": "true"})", E{err::InvalidType{"chatTabEnabled", "boolean"}}},
        Case{"null_for_string", R"({"sshClientPath": null})", E{err::InvalidType{"sshClientPath", "string"}}},
        Case{"empty_text_list", R"({"sshHostAllowlist": []})", ok},
        Case{"mixed_text_list", R"({"sshHostAllowlist": ["a", 1]})",
             E{err::InvalidType{"sshHostAllowlist", "string[]"}}},
        Case{"list_of_non_objects", R"({"allowedPluginMcpServers": ["https://x"]})",
             E{err::InvalidType{"allowedPluginMcpServers", "object[]"}}}),
    [](const auto& info) { return info.param.name; });

// The type is checked before the value: 3 is a type error, while "High" is a string that is not in
// the list. For "otlpContentCapture" the elements are checked first, so an unknown word gives
// EnumValue, and a list of known words is then refused with ContentCapture. The empty list passes,
// and it is also the catalogue's default.
INSTANTIATE_TEST_SUITE_P(
    EnumValues, DesktopPolicyValidation,
    testing::Values(
        Case{"known_value", R"({"defaultModelEffort": "xhigh"})", ok},
        Case{"unknown_value", R"({"defaultModelEffort": "extreme"})", E{err::EnumValue{"defaultModelEffort"}}},
        Case{"values_are_case_sensitive", R"({"defaultModelEffort": "High"})", E{err::EnumValue{"defaultModelEffort"}}},
        Case{"number_for_enum", R"({"defaultModelEffort": 3})", E{err::InvalidType{"defaultModelEffort", "enum"}}},
        Case{"capture_empty", R"({"otlpContentCapture": []})", ok},
        Case{"capture_known", R"({"otlpContentCapture": ["userPrompts"]})", E{err::ContentCapture{}}},
        Case{"capture_unknown", R"({"otlpContentCapture": ["secrets"]})", E{err::EnumValue{"otlpContentCapture"}}},
        Case{"capture_text", R"({"otlpContentCapture": "userPrompts"})",
             E{err::InvalidType{"otlpContentCapture", "enum[]"}}},
        Case{"log_level", R"({"otlpDesktopLogLevel": "debug"})", ok}),
    [](const auto& info) { return info.param.name; });

// Tool names are free, so "SomeFutureTool" passes, but of the decisions tried only "ask" and
// "allow" do. A decision that is not text gives ToolDecision too, not a type error; InvalidType is
// kept for a setting that is not an object. In not_text the first tool is valid, so the second one
// causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    ToolPolicy, DesktopPolicyValidation,
    testing::Values(Case{"ask", R"({"builtinToolPolicy": {"WebSearch": "ask"}})", ok},
                    Case{"allow_any_name", R"({"builtinToolPolicy": {"SomeFutureTool": "allow"}})", ok},
                    Case{"empty", R"({"builtinToolPolicy": {}})", ok},
                    Case{"deny", R"({"builtinToolPolicy": {"WebSearch": "deny"}})", E{err::ToolDecision{}}},
                    Case{"not_text", R"({"builtinToolPolicy": {"WebSearch": "ask", "WebFetch": true}})",
                         E{err::ToolDecision{}}},
                    Case{"not_object", R"({"builtinToolPolicy": ["WebSearch"]})",
                         E{err::InvalidType{"builtinToolPolicy", "object"}}}),
    [](const auto& info) { return info.param.name; });

// The budget counts characters: multi-byte characters count once.
INSTANTIATE_TEST_SUITE_P(
    Instructions, DesktopPolicyValidation,
    testing::Values(Case{"ascii_at_budget", instructions("a", 3000), ok},
                    Case{"ascii_over_budget", instructions("a", 3001), E{err::InstructionsLength{}}},
                    Case{"three_byte_at_budget", instructions("\u20ac", 3000), ok},
                    Case{"three_byte_over_budget", instructions("\u20ac", 3001), E{err::InstructionsLength{}}},
                    Case{"four_byte_at_budget", instructions("\U0001F600", 3000), ok},
                    Case{"four_byte_over_budget", instructions("\U0001F600", 3001), E{err::InstructionsLength{}}},
                    Case{"not_text", R"({"organizationInstructions": 1})",
                         E{err::InvalidType{"organizationInstructions", "string"}}}),
    [](const auto& info) { return info.param.name; });

// A member that is present but wrong, or unknown, gives Field with the setting and the member,
// even for a bad enum word. A missing one gives PricingFields or ServerUrl instead.
// pricing_negative also lacks three prices, yet the bad price is reported. -0.0 is not below zero
// and passes, and 1e2 is a valid price because prices are not limited to integers. In
// server_url_missing_denied the first element is fine and the second fails.
INSTANTIATE_TEST_SUITE_P(
    ObjectMembers, DesktopPolicyValidation,
    testing::Values(
        Case{"pricing_complete", R"({"inferenceModelPricing": [{)" + full_price + "}]}", ok},
        Case{"pricing_zero_and_minus_zero",
             R"({"inferenceModelPricing": [{"name": "n", "inputPerMtok": 0, "outputPerMtok": -0.0,
                 "cacheReadPerMtok": 0.0, "cacheWritePerMtok": 1e2}]})",
             ok},
        Case{"pricing_empty_list", R"({"inferenceModelPricing": []})", ok},
        Case{"pricing_missing_price",
             R"({"inferenceModelPricing": [{"name": "n", "inputPerMtok": 1, "outputPerMtok": 1,
                 "cacheReadPerMtok": 1}]})",
             E{err::PricingFields{}}},
        Case{"pricing_missing_name",
             R"({"inferenceModelPricing": [{"inputPerMtok": 1, "outputPerMtok": 1,
                 "cacheReadPerMtok": 1, "cacheWritePerMtok": 1}]})",
             E{err::PricingFields{}}},
        Case{"pricing_negative", R"({"inferenceModelPricing": [{"name": "n", "inputPerMtok": -1}]})",
             E{err::Field{"inferenceModelPricing", "inputPerMtok"}}},
        Case{"pricing_negative_fraction", R"({"inferenceModelPricing": [{"name": "n", "outputPerMtok": -0.01}]})",
             E{err::Field{"inferenceModelPricing", "outputPerMtok"}}},
        Case{"pricing_text_price", R"({"inferenceModelPricing": [{"name": "n", "inputPerMtok": "3"}]})",
             E{err::Field{"inferenceModelPricing", "inputPerMtok"}}},
        Case{"pricing_extra_member", R"({"inferenceModelPricing": [{)" + full_price + R"(, "currency": "USD"}]})",
             E{err::Field{"inferenceModelPricing", "currency"}}},
        Case{"server_url_missing", R"({"allowedPluginMcpServers": [{}]})",
             E{err::ServerUrl{"allowedPluginMcpServers"}}},
        Case{"server_url_missing_denied", R"({"deniedPluginMcpServers": [{"serverUrl": "https://a"}, {}]})",
             E{err::ServerUrl{"deniedPluginMcpServers"}}},
        Case{"server_url_not_text", R"({"allowedPluginMcpServers": [{"serverUrl": 5}]})",
             E{err::Field{"allowedPluginMcpServers", "serverUrl"}}},
        Case{"server_url_present", R"({"allowedPluginMcpServers": [{"serverUrl": "https://mcp.example"}]})", ok},
        Case{"member_enum_refused", R"({"claudeAiImport": {"bannerBehavior": "always"}})",
             E{err::Field{"claudeAiImport", "bannerBehavior"}}},
        Case{"member_enum_known", R"({"claudeAiImport": {"enabled": true, "bannerBehavior": "detect"}})", ok},
        Case{"member_type", R"({"claudeAiImport": {"enabled": "yes"}})", E{err::Field{"claudeAiImport", "enabled"}}},
        Case{"member_unknown", R"({"banner": {"enabled": true, "colour": "red"}})", E{err::Field{"banner", "colour"}}},
        Case{"member_names_exact", R"({"banner": {"Text": "hi"}})", E{err::Field{"banner", "Text"}}},
        Case{"banner_complete",
             R"({"banner": {"enabled": true, "text": "Hi", "backgroundColor": "#000",
                 "textColor": "#fff", "linkUrl": "https://intranet"}})",
             ok}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopPolicy, FleetDefaultsThemselvesPassValidation) {
  // The fresh policy must start at schema version 1: version 0 would be refused as soon as it
  // holds a setting.
  dp::DesktopPolicy p;
  for (const auto& r : catalog().settings)
    if (r.default_value && !r.key.starts_with("otlp")) p.settings.emplace(r.key, *r.default_value);
  // Of the 15 default values, the loop leaves out the three whose keys start with "otlp", which
  // makes 12. Without this count an empty policy would pass the next check too.
  ASSERT_EQ(p.settings.size(), 12u);
  EXPECT_TRUE(p.validate());
}

}  // namespace
