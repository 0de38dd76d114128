/*
 * Tests the signed manifest from three sides: the direct read of the payload into SignedManifest,
 * the envelope that carries the payload as text, and decode_payload, which puts a version gate
 * before the full read. Inputs are mostly made from one minimal valid payload by adding, replacing
 * or removing keys, so a case differs from a readable manifest only in what it tests. Two
 * parameterised tables hold the outcomes, one for the plain read and one for the gate.
 */
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest/decode.hpp>

#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace mf = veltranquist_models::bridge::manifest;
namespace dec = veltranquist_models::bridge::manifest::decode;
namespace vj = veltranquist_json;
namespace json = boost::json;
using veltranquist_models::HostKind;

namespace {

// Any 64 lower-case hex characters will do, because these tests only read the digest and compare
// it with no file.
const std::string kDigest(64, 'b');

// These seven keys are the least a manifest needs. Their order and lengths also fix the columns
// expected in the VersionGate cases, so a change here moves those numbers: the serialized text is
// 207 characters long.
json::object required_keys() {
  return {{"manifest_version", "2026-01-01T00:00:00-05:00-0123abcd"},
          {"issued_at", "2026-01-01T05:00:00Z"},
          {"not_before", "2026-01-01T04:59:00+00:00"},
          {"user_id", "user-1"},
          {"plugins", json::array{}},
          {"managed_mcp_servers", json::array{}},
          {"revocations", json::array{}}};
}

std::string text_of(json::object o) { return json::serialize(o); }

std::string with(const char* key, const json::value& v) {
  auto o = required_keys();
  // Replaces the value of a key that is already there, or else appends the key at the end.
  o[key] = v;
  return text_of(o);
}

std::string without(std::initializer_list<const char*> keys) {
  auto o = required_keys();
  for (const char* k : keys) o.erase(k);
  return text_of(o);
}

// Returns the bare text of the error without its position, so the cases that use it need no line
// or column. An empty result means that the manifest was read.
std::string error_of(const std::string& text) {
  auto r = vj::from_str<mf::SignedManifest>(text);
  return r ? std::string() : r.error().text;
}

TEST(SignedManifest, OnlyRequiredKeysGiveEveryDefault) {
  auto m = vj::from_str<mf::SignedManifest>(text_of(required_keys()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->min_schema_version, 0u);
  EXPECT_FALSE(m->min_bridge_version);
  EXPECT_EQ(m->manifest_version.as_str(), "2026-01-01T00:00:00-05:00-0123abcd");
  EXPECT_EQ(m->manifest_version.suffix(), "0123abcd");
  // Midnight at offset -05:00 is 05:00 UTC, so the two differently written times are the same
  // instant.
  EXPECT_EQ(m->issued_at, m->manifest_version.timestamp());
  EXPECT_LT(m->not_before, m->issued_at);
  EXPECT_EQ(m->user_id.as_str(), "user-1");
  EXPECT_FALSE(m->tenant_id);
  EXPECT_FALSE(m->user);
  EXPECT_TRUE(m->plugins.empty());
  EXPECT_TRUE(m->skills.empty());
  EXPECT_TRUE(m->rules.empty());
  EXPECT_TRUE(m->agents.empty());
  EXPECT_TRUE(m->hooks.empty());
  EXPECT_TRUE(m->managed_mcp_servers.empty());
  EXPECT_TRUE(m->revocations.empty());
  EXPECT_TRUE(m->enabled_hosts.empty());
  EXPECT_TRUE(m->host_model_protocols.empty());
  EXPECT_TRUE(m->artifacts.empty());
  EXPECT_FALSE(m->allow_claude_ai_connectors);
  // The version is 0 when the section is absent altogether. A section that is present but empty
  // gives 1, as OptionalSectionsAndHostMaps checks.
  EXPECT_EQ(m->desktop_policy.schema_version, 0u);
  EXPECT_TRUE(m->desktop_policy.settings.empty());
  EXPECT_EQ(m->auto_update, veltranquist_models::bridge::update_policy::AutoUpdatePolicy::Staged);
  EXPECT_TRUE(m->diagnostics.empty());
  EXPECT_TRUE(m->marketplaces.empty());
}

struct Case {
  // Becomes part of the test name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of the
// whole payload.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ManifestRead : public testing::TestWithParam<Case> {};

TEST_P(ManifestRead, GivesTheExpectedOutcome) { EXPECT_EQ(error_of(GetParam().text), GetParam().error); }

// A JSON object value holds a key only once, so the repetition is added to the text: the closing
// brace is cut off, and the second member is appended with a new brace.
std::string duplicated(const char* key) {
  auto text = text_of(required_keys());
  text.pop_back();
  return text + ",\"" + key + "\":[]}";
}

// Where several required keys are missing, the error names the first in the record's own order:
// without user_id and manifest_version it is manifest_version. Null counts as absent for user,
// tenant_id and min_bridge_version, but is a type error for the fields that merely have a default,
// such as skills or auto_update. Unknown keys are skipped whatever they hold, and white space
// after the manifest is allowed while other text is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRead,
    testing::Values(
        Case{"required_only", text_of(required_keys()), ""},
        Case{"no_manifest_version_no_user_id", without({"user_id", "manifest_version"}),
             "missing field `manifest_version`"},
        Case{"no_plugins", without({"plugins"}), "missing field `plugins`"},
        Case{"no_managed_mcp_servers", without({"managed_mcp_servers"}), "missing field `managed_mcp_servers`"},
        Case{"no_revocations", without({"revocations"}), "missing field `revocations`"},
        Case{"no_not_before", without({"not_before", "plugins"}), "missing field `not_before`"},
        Case{"plugins_twice_equal", duplicated("plugins"), "duplicate field `plugins`"},
        Case{"unknown_host", with("enabled_hosts", json::array{"claude-code", "vim"}),
             "unknown variant `vim`, expected one of `claude-code`, `claude-desktop`, `codex`, `codex-cli`, "
             "`opencode`, `opencode-cli`, `hermes`"},
        Case{"unknown_host_key", with("host_model_protocols", json::object{{"Claude-Code", json::array{}}}),
             "unknown variant `Claude-Code`, expected one of `claude-code`, `claude-desktop`, `codex`, "
             "`codex-cli`, `opencode`, `opencode-cli`, `hermes`"},
        Case{"unknown_key_any_value", with("future", json::object{{"a", json::array{json::object{{"b", nullptr}}}}}),
             ""},
        Case{"user_null", with("user", nullptr), ""}, Case{"tenant_null", with("tenant_id", nullptr), ""},
        Case{"min_bridge_version_null", with("min_bridge_version", nullptr), ""},
        Case{"skills_null", with("skills", nullptr), "invalid type: null, expected a sequence"},
        Case{"map_null", with("host_model_protocols", nullptr), "invalid type: null, expected a map"},
        Case{"connectors_null", with("allow_claude_ai_connectors", nullptr), "invalid type: null, expected a boolean"},
        Case{"desktop_policy_null", with("desktop_policy", nullptr),
             "invalid type: null, expected struct DesktopPolicy"},
        Case{"auto_update_null", with("auto_update", nullptr), "invalid type: null, expected enum AutoUpdatePolicy"},
        Case{"min_schema_null", with("min_schema_version", nullptr), "invalid type: null, expected u32"},
        Case{"min_schema_negative", with("min_schema_version", -1), "invalid value: integer `-1`, expected u32"},
        Case{"auto_update_unknown", with("auto_update", "always"),
             "unknown variant `always`, expected `disabled` or `staged`"},
        Case{"bad_manifest_version", with("manifest_version", "2026-01-01T00:00:00Z-0123"),
             "manifest version suffix must be hex with at least 8 chars: 2026-01-01T00:00:00Z-0123"},
        Case{"bad_issued_at", with("issued_at", "2026-13-01T00:00:00Z"), "input is out of range"},
        Case{"issued_at_without_offset", with("issued_at", "2026-01-01T00:00:00"), "premature end of input"},
        Case{"bad_min_bridge_version", with("min_bridge_version", "1.4"),
             "unexpected end of input while parsing patch version number"},
        Case{"bad_user_id", with("user_id", ""), "UserId cannot be empty"},
        Case{"bad_tenant", with("tenant_id", " "), "TenantId cannot be empty"},
        Case{"user_without_email", with("user", json::object{{"id", "u"}, {"name", "N"}}), "missing field `email`"},
        Case{"invalid_desktop_policy", with("desktop_policy", json::object{{"schema_version", 2}}),
             "desktop_policy requires schema_version: 1"},
        Case{"desktop_policy_unknown_key", with("desktop_policy", json::object{{"version", 1}}),
             "unknown field `version`, expected `schema_version` or `settings`"},
        Case{"bad_plugin_entry", with("plugins", json::array{json::object{{"id", "p"}}}), "missing field `version`"},
        Case{"bad_mcp_server", with("managed_mcp_servers", json::array{json::object{{"name", "m"}}}),
             "missing field `url`"},
        Case{"trailing_text", text_of(required_keys()) + " x", "trailing characters"},
        Case{"trailing_white_space", text_of(required_keys()) + " \n\t ", ""},
        Case{"not_an_object", "[]", "invalid length 0, expected struct SignedManifest with 23 elements"},
        Case{"text_instead", "\"m\"", "invalid type: string \"m\", expected struct SignedManifest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedManifest, RepeatedListKeyFailsAtTheRepetition) {
  // The first member ends at column 14, and the second "plugins" runs from column 17 to 25. The
  // error is raised at the key, before its value is read.
  auto r = vj::from_str<mf::SignedManifest>(R"({"plugins": [], "plugins": []})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `plugins` at line 1 column 25");
}

TEST(SignedManifest, OptionalSectionsAndHostMaps) {
  auto o = required_keys();
  o["min_schema_version"] = 2;
  o["min_bridge_version"] = "0.70.0-rc.1+build.5";
  o["tenant_id"] = "acme";
  o["user"] = json::object{{"id", "user-1"}, {"name", "Ada"}, {"email", "ada@example.com"}, {"roles", {"admin"}}};
  o["enabled_hosts"] = json::array{"opencode", "claude-code"};
  o["allow_claude_ai_connectors"] = true;
  o["auto_update"] = "disabled";
  o["diagnostics"] = json::array{"note"};
  o["desktop_policy"] = json::object{};
  // An empty revocation entry is accepted and kept, unlike an empty user or tenant id.
  o["revocations"] = json::array{"", "key-1"};
  o["marketplaces"] = json::array{json::object{{"id", "mk"}, {"name", "Main"}, {"plugin_ids", {"acme"}}}};
  auto text = text_of(o);
  // Removes the closing brace so that a member with a repeated key can be appended as text.
  text.pop_back();
  // JSON keys given twice inside the map: the later list is kept; order is by host kind.
  text += R"(,"host_model_protocols":{"opencode":["a"],"claude-code":["b"],"opencode":["c","d"]}})";
  auto m = vj::from_str<mf::SignedManifest>(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->min_schema_version, 2u);
  ASSERT_TRUE(m->min_bridge_version);
  EXPECT_EQ(m->min_bridge_version->to_string(), "0.70.0-rc.1+build.5");
  EXPECT_EQ(m->tenant_id->as_str(), "acme");
  ASSERT_TRUE(m->user);
  EXPECT_EQ(m->user->email, "ada@example.com");
  EXPECT_FALSE(m->user->display_name);
  // This list keeps the order of the document, with OpenCode first, whereas the map checked below
  // is ordered by host kind.
  EXPECT_EQ(m->enabled_hosts, (std::vector<HostKind>{HostKind::OpenCode, HostKind::ClaudeCode}));
  ASSERT_EQ(m->host_model_protocols.size(), 2u);
  EXPECT_EQ(m->host_model_protocols.begin()->first, HostKind::ClaudeCode);
  EXPECT_EQ(m->host_model_protocols.at(HostKind::OpenCode), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(m->allow_claude_ai_connectors);
  EXPECT_EQ(m->auto_update, veltranquist_models::bridge::update_policy::AutoUpdatePolicy::Disabled);
  EXPECT_EQ(m->desktop_policy.schema_version, 1u);
  ASSERT_EQ(m->revocations.size(), 2u);
  EXPECT_EQ(m->revocations[0].as_str(), "");
  ASSERT_EQ(m->marketplaces.size(), 1u);
  EXPECT_EQ(m->marketplaces[0].name, "Main");
}

TEST(SignedManifest, EntriesAreReadInDocumentOrder) {
  // Builds the smallest plugin entry these tests need, so that only the id differs between two of
  // them.
  auto plugin = [](const char* id) {
    return json::object{{"id", id}, {"version", "1"}, {"sha256", kDigest}, {"files", json::array{}}};
  };
  auto m = vj::from_str<mf::SignedManifest>(with("plugins", json::array{plugin("z"), plugin("a")}));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->plugins.size(), 2u);
  EXPECT_EQ(m->plugins[0].id.as_str(), "z");
  EXPECT_EQ(m->plugins[1].id.as_str(), "a");
}

TEST(SignedManifest, ReadFailureCarriesThePosition) {
  auto r = vj::from_str<mf::SignedManifest>("{\n  \"plugins\": [],\n  \"user_id\": \"\"\n}");
  ASSERT_FALSE(r);
  // Columns start again on each line. On the third line the two spaces, the key, the colon, a
  // space and the empty string end at column 15.
  EXPECT_EQ(r.error().message(), "UserId cannot be empty at line 3 column 15");
}

TEST(SignedManifest, FullSeedOfTheFuzzCorpusReads) {
  // Binary mode keeps the bytes as stored, without line-end translation. The build must define
  // VQ_TEST_DATA_DIR, and the path is taken relative to it.
  std::ifstream in(std::string(VQ_TEST_DATA_DIR) + "/../../fuzz/corpus/full.json", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second argument is the bridge's own version, which has to satisfy any minimum the file
  // sets before its fields are read.
  auto r = dec::decode_payload(text, "0.74.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->plugins.size(), 1u);
  EXPECT_EQ(r->plugins[0].publication->generation, -2);
  ASSERT_EQ(r->skills.size(), 1u);
  auto fm = r->skills[0].passthrough_frontmatter();
  ASSERT_TRUE(fm) << fm.error().message();
  // The front matter comes out as YAML. The text 0123 is quoted because it would otherwise read as
  // a number, and the text with line breaks becomes a literal block.
  EXPECT_EQ(*fm, "license: MIT\nnotes: |\n  a\n  b\nn:\n- 1\n- 2.5\n- null\n- true\n- k: '0123'\ne: {}\n");
  EXPECT_EQ(r->hooks[0].timeout, 30u);
  EXPECT_EQ(r->managed_mcp_servers[0].id.as_str(), "search");
  EXPECT_EQ(r->desktop_policy.settings.size(), 1u);
  EXPECT_EQ(r->marketplaces[0].claude_code->skill_listing_budget_chars, 100u);
  EXPECT_EQ(mf::entries::opencode_rules(r->rules).size(), 1u);
}

TEST(DateTimes, HeldAndWrittenInUtc) {
  // Parses a date-time with any offset and gives it back in UTC, which shows both the conversion
  // and the written form.
  auto at = [](const char* text) {
    auto r = veltranquist_models::rfc3339::parse(text);
    EXPECT_TRUE(r) << text;
    return veltranquist_models::rfc3339::format_utc(*r);
  };
  EXPECT_EQ(at("2026-01-01T00:00:00-05:00"), "2026-01-01T05:00:00Z");
  // Going from +01:00 to UTC takes an hour off and crosses into the previous year. Fractions are
  // written with three, six or nine digits, so .5 becomes .500.
  EXPECT_EQ(at("2026-01-01T00:00:00.5+01:00"), "2025-12-31T23:00:00.500Z");
  EXPECT_EQ(at("2026-06-30T23:59:59.000001Z"), "2026-06-30T23:59:59.000001Z");
  EXPECT_EQ(at("0001-01-01T00:00:00.123456789Z"), "0001-01-01T00:00:00.123456789Z");
  auto back = vj::from_str<veltranquist_models::rfc3339::UtcInstant>(
      vj::to_string(*veltranquist_models::rfc3339::parse("1999-12-31T23:59:59.25-00:30")));
  ASSERT_TRUE(back);
  EXPECT_EQ(veltranquist_models::rfc3339::format_utc(*back), "2000-01-01T00:29:59.250Z");
  EXPECT_EQ(vj::from_str<veltranquist_models::rfc3339::UtcInstant>("5").error().text,
            "invalid type: integer `5`, expected an RFC 3339 date-time");
}

// ---- Envelope and user section ----

TEST(SignedManifestEnvelope, WrittenPrettyAndReadBackKeepsThePayloadBytes) {
  // The payload mixes a raw line break and tab, escapes, a two-byte character and trailing spaces.
  // The envelope must carry it as plain text, so each of these has to come back byte for byte and
  // nothing may be parsed or tidied.
  const std::string payload = "{\"manifest_version\":\"x\",\n \"name\":\"Caf\xc3\xa9 \\u00e9 \\\"q\\\" \\\\ \t\"}  ";
  mf::SignedManifestEnvelope envelope{payload, veltranquist_models::bridge::ids::ManifestSignature("c2ln")};
  const std::string stored = mf::write_envelope(envelope);
  // The opening brace, the line break, two spaces, the key, the colon and a space make 15
  // characters.
  EXPECT_EQ(stored.substr(0, 15), "{\n  \"payload\": ");
  EXPECT_NE(stored.find("\",\n  \"signature\": \"c2ln\"\n}"), std::string::npos) << stored;
  auto back = vj::from_str<mf::SignedManifestEnvelope>(stored);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->payload, payload);
  EXPECT_EQ(back->signature.as_str(), "c2ln");
  EXPECT_EQ(*back, envelope);
}

TEST(SignedManifestEnvelope, ReadingRules) {
  // Members may come in any order and unknown ones are ignored. Repeated or missing members and
  // trailing text are still refused, as the reads below show.
  auto ok = vj::from_str<mf::SignedManifestEnvelope>(R"({"signature":" s ","extra":{"x":[]},"payload":"{}"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->payload, "{}");
  EXPECT_EQ(ok->signature.as_str(), " s ");  // not inspected here
  auto missing = vj::from_str<mf::SignedManifestEnvelope>(R"({"payload":"{}"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `signature`");
  auto twice = vj::from_str<mf::SignedManifestEnvelope>(R"({"payload":"{}","payload":"{}","signature":""})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `payload`");
  auto trailing = vj::from_str<mf::SignedManifestEnvelope>(R"({"payload":"{}","signature":""} {})");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text, "trailing characters");
}

TEST(UserInfo, WrittenWithEveryKeyInOrder) {
  auto u = vj::from_str<mf::UserInfo>(R"({"email":"a@b","name":"Ada","id":"u1"})");
  ASSERT_TRUE(u) << u.error().message();
  // An absent display name is written as null and an empty role list as [], so the five keys are
  // present whatever the record holds.
  EXPECT_EQ(mf::write_user_info(*u),
            "{\n  \"id\": \"u1\",\n  \"name\": \"Ada\",\n  \"email\": \"a@b\",\n  \"display_name\": null,\n"
            "  \"roles\": []\n}");
  // Filling both fields shows the other form: the list now takes one line per role, and the text
  // must read back to an equal record.
  u->display_name = "Ada L.";
  u->roles = {"admin", "dev"};
  const std::string text = mf::write_user_info(*u);
  EXPECT_EQ(text,
            "{\n  \"id\": \"u1\",\n  \"name\": \"Ada\",\n  \"email\": \"a@b\",\n  \"display_name\": \"Ada L.\",\n"
            "  \"roles\": [\n    \"admin\",\n    \"dev\"\n  ]\n}");
  auto back = vj::from_str<mf::UserInfo>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *u);
}

// ---- Version gate ----

struct GateCase {
  const char* name;
  std::string payload;
  // The version the bridge claims for itself, compared with the minimum in the payload.
  const char* own;
  std::string error;  // empty: decodes
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class VersionGate : public testing::TestWithParam<GateCase> {};

// Compares the whole message, position included, so the table can tell a refusal by the gate from
// a failure of the full read, which begins with "manifest payload parse".
TEST_P(VersionGate, RefusesBeforeTheFullRead) {
  const auto& c = GetParam();
  auto r = dec::decode_payload(c.payload, c.own);
  EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
}

// A null argument leaves the key out, so a gate field written as null cannot be made with this
// helper. Keys are appended after the required ones.
std::string gated(json::value schema, json::value bridge) {
  auto o = required_keys();
  if (!schema.is_null()) o["min_schema_version"] = schema;
  if (!bridge.is_null()) o["min_bridge_version"] = bridge;
  return text_of(o);
}

// The schema is checked first, then the bridge version, and only then the rest, so a payload with
// broken plugins still gets the upgrade message. A version that cannot be parsed, such as "1.4" or
// "dev", counts as a refusal on either side. Pre-releases rank below their release: own version
// 1.4.0 satisfies 1.4.0-rc.1, but not the reverse. If the gate fields themselves cannot be read,
// the full read reports the error: the text "3" ends at column 231, because 206 characters precede
// the added 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionGate,
    testing::Values(
        GateCase{"no_gate_fields", gated(nullptr, nullptr), "1.4.0", ""},
        GateCase{"schema_two", gated(2, nullptr), "1.4.0", ""},
        GateCase{"schema_three", gated(3, nullptr), "1.4.0",
                 "manifest requires schema 3 but this bridge supports up to 2; upgrade the bridge"},
        GateCase{"schema_three_rest_broken", R"({"min_schema_version":3,"plugins":"no"})", "1.4.0",
                 "manifest requires schema 3 but this bridge supports up to 2; upgrade the bridge"},
        GateCase{"schema_checked_before_bridge", R"({"min_bridge_version":"9.0.0","min_schema_version":4})", "1.4.0",
                 "manifest requires schema 4 but this bridge supports up to 2; upgrade the bridge"},
        GateCase{"bridge_equal", gated(nullptr, "1.4.0"), "1.4.0", ""},
        GateCase{"bridge_lower", gated(nullptr, "1.3.9"), "1.4.0", ""},
        GateCase{"bridge_higher_patch", gated(nullptr, "1.4.1"), "1.4.0",
                 "bridge 1.4.0 is older than the 1.4.1 this gateway requires"},
        GateCase{"bridge_higher_rest_broken", R"({"min_bridge_version":"2.0.0","user_id":""})", "1.4.0",
                 "bridge 1.4.0 is older than the 2.0.0 this gateway requires"},
        GateCase{"bridge_major_minor_only", gated(nullptr, "1.4"), "1.4.0",
                 "bridge 1.4.0 is older than the 1.4 this gateway requires"},
        GateCase{"bridge_letter", gated(nullptr, "1.x.0"), "1.4.0",
                 "bridge 1.4.0 is older than the 1.x.0 this gateway requires"},
        GateCase{"bridge_text_kept_unchanged", gated(nullptr, " v1.0.0 "), "1.4.0",
                 "bridge 1.4.0 is older than the  v1.0.0  this gateway requires"},
        GateCase{"pre_release_minimum_passes", gated(nullptr, "1.4.0-rc.1"), "1.4.0", ""},
        GateCase{"own_pre_release_refused", gated(nullptr, "1.4.0"), "1.4.0-rc.1",
                 "bridge 1.4.0-rc.1 is older than the 1.4.0 this gateway requires"},
        GateCase{"own_not_a_version", gated(nullptr, "0.0.1"), "dev",
                 "bridge dev is older than the 0.0.1 this gateway requires"},
        GateCase{"probe_unreadable_goes_to_full_read", gated("3", nullptr), "1.4.0",
                 "manifest payload parse: invalid type: string \"3\", expected u32 at line 1 column 231"},
        GateCase{"full_read_failure", without({"manifest_version"}), "1.4.0",
                 "manifest payload parse: missing field `manifest_version` at line 1 column 151"},
        GateCase{"duplicate_plugins", R"({"plugins":[],"plugins":[]})", "1.4.0",
                 "manifest payload parse: duplicate field `plugins` at line 1 column 23"},
        GateCase{"trailing_text", text_of(required_keys()) + "x", "1.4.0",
                 "manifest payload parse: trailing characters at line 1 column 208"},
        GateCase{"not_json", "{", "1.4.0", "manifest payload parse: EOF while parsing a value at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionGate, DecodedManifestIsTheFullRecord) {
  // Schema 2 is the highest supported and 0.1.0 is below 0.74.0, so both checks pass with their
  // fields present and the full record is returned.
  auto r = dec::decode_payload(gated(2, "0.1.0"), "0.74.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->min_schema_version, 2u);
  EXPECT_EQ(r->user_id.as_str(), "user-1");
}

}  // namespace
