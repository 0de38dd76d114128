/*
 * Checks how JSON text is read into manifest entry records: which input is accepted, the exact
 * error text of a refusal, and the values and defaults a record then holds. Builder functions give
 * a valid object for a record, edits change it, and the result is serialized and parsed again, so
 * the reader works from text as it would with a document. Table rows go through one parameterized
 * test that compares a single string, where empty means the read succeeded. Separate tests cover
 * what such a string can't show: kept values, repeated keys, rendered front matter, and the choice
 * and order of rules for OpenCode.
 */
#include <veltranquist_models/bridge/manifest/entries.hpp>

#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace en = veltranquist_models::bridge::manifest::entries;
namespace vj = veltranquist_json;
namespace json = boost::json;

namespace {

// Meets the digest rule the rows below test: exactly 64 characters, lowercase hex. Changing its
// length or case would make the builders invalid, and the rows that expect success would fail.
const std::string kDigest(64, 'a');

// The values "bin/run.sh" and 12 are compared again in KeepsValuesAndTakesDefaults, so change them
// together.
json::object plugin_file() { return {{"path", "bin/run.sh"}, {"sha256", kDigest}, {"size", 12}}; }
// Leaves out hooks and publication, so the "minimal" row also proves that a plugin may lack both.
// The object is returned by value, and an edit in one test can't reach another.
json::object plugin() {
  return {{"id", "acme"}, {"version", "1.0.0"}, {"sha256", kDigest}, {"files", json::array{plugin_file()}}};
}
// Holds just the members a skill can't be read without. Hosts, tags, plugins, instructions,
// source, frontmatter and publication are left out, and the defaults test relies on that.
json::object skill() {
  return {
      {"id", "s1"}, {"name", "Writer"}, {"description", "Writes"}, {"file_path", "skills/w.md"}, {"sha256", kDigest}};
}
// Carries instructions, unlike the skill above, because a rule without them is refused.
json::object rule() {
  return {{"id", "r1"},          {"name", "Style"},   {"description", "House style"},
          {"file_path", "r.md"}, {"sha256", kDigest}, {"instructions", "Be brief."}};
}
// The three flags are written out since a missing enabled or is_default is an error, not false.
// Provider, model, system_prompt, skills, mcp_servers and tags stay out, so their defaults can be
// checked.
json::object agent() {
  return {{"id", "a1"},
          {"name", "helper"},
          {"display_name", "Helper"},
          {"description", "Helps"},
          {"version", "2"},
          {"endpoint", "https://agents.example/helper"},
          {"enabled", true},
          {"is_default", false},
          {"is_primary", false}};
}
// Leaves out timeout, is_async and tags, which a hook may lack.
json::object hook() {
  return {{"id", "h1"},
          {"name", "audit"},
          {"description", "Audits"},
          {"version", "1"},
          {"event", "PreToolUse"},
          {"matcher", "Bash"},
          {"command", "audit.sh"},
          {"category", "system"},
          {"sha256", kDigest}};
}
// Not part of any base object; a test adds it with set. Generation 3 is compared again after the
// read.
json::object publication() {
  return {{"publication_id", "p"},
          {"resource_id", "r"},
          {"revision_id", "v"},
          {"generation", 3},
          {"bundle_digest", kDigest}};
}

using Edit = std::function<void(json::object&)>;
// Adds the member or replaces its value. Passing nullptr stores a JSON null, which is not the same
// as drop: a null "tags" is refused, while an absent one gives an empty list. The closure keeps
// the key as a pointer, so the key must outlive the edit; string literals do.
Edit set(const char* key, json::value v) {
  return [key, v](json::object& o) { o[key] = v; };
}
// Makes the member absent. Erasing a key that isn't there changes nothing, so a misspelled key
// would leave the base valid and the read would succeed.
Edit drop(const char* key) {
  return [key](json::object& o) { o.erase(key); };
}
// Removes two required members at once to pin down which one is reported. Without "id" and
// "version" the error names `id`, so the order of the checks is part of the expected result.
Edit drop2(const char* a, const char* b) {
  return [a, b](json::object& o) {
    o.erase(a);
    o.erase(b);
  };
}

// For tests that look at the record itself, where run gives back just a string. The result holds
// either the record or the error, so callers assert success before they use it.
template <class T>
std::expected<T, vj::Error> read(json::object base, const std::vector<Edit>& edits) {
  // Edits apply in list order to this function's own copy, so a later edit of the same key wins.
  for (const auto& e : edits) e(base);
  return vj::from_str<T>(json::serialize(base));
}

// ---- Cases shared by every record: accepted edits and refused edits with their texts ----

std::string run(const std::function<json::object()>& base, const std::vector<Edit>& edits,
                const std::function<std::string(const std::string&)>& read_text) {
  // The base is a function rather than an object, so each call starts from an unchanged record.
  json::object o = base();
  for (const auto& e : edits) e(o);
  // Serializing first means the reader parses real text, and numbers must survive that step:
  // 18446744073709551615 has to arrive as an unsigned integer for the size_max row to pass.
  return read_text(json::serialize(o));
}

// Folds success and failure into one string so that rows for different record types can share a
// test. It takes the bare text of the error, without the position that message() adds, because the
// position would change with every edit of a base object.
template <class T>
std::string error_of(const std::string& text) {
  auto r = vj::from_str<T>(text);
  return r ? std::string() : r.error().text;
}

// One test case with the record type hidden behind a function, which lets a single fixture serve
// plugins, files, skills, rules, agents and hooks.
struct Row {
  // Becomes the last part of the test name, so it must be unique within its suite and use only
  // letters, digits and underscores. "minimal" can return in other suites because their prefixes
  // differ.
  const char* name;
  std::function<std::string(const std::string&)> read;  // "" when read, else the error text
  std::function<json::object()> base;
  // An empty list tests the base object as it stands.
  std::vector<Edit> edits;
  // Compared as a whole, not searched for, so a change of wording in the reader shows up here.
  // Empty means the read must succeed.
  std::string error;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Holds no state of its own; the suites below each supply their rows to it. A full name looks like
// Plugin/EntryRead.GivesTheExpectedOutcome/minimal.
class EntryRead : public testing::TestWithParam<Row> {};

TEST_P(EntryRead, GivesTheExpectedOutcome) {
  const Row& row = GetParam();
  EXPECT_EQ(run(row.base, row.edits, row.read), row.error);
}

// Each constant is a plain function pointer to error_of for one record type, which converts to
// Row::read. The short names keep the rows readable.
const auto P = error_of<en::PluginEntry>;
const auto F = error_of<en::PluginFile>;
const auto S = error_of<en::SkillEntry>;
const auto R = error_of<en::RuleEntry>;
const auto A = error_of<en::AgentEntry>;
const auto H = error_of<en::HookEntry>;

// Absent and null are different cases here. A null publication counts as absent, while null hooks
// or files are refused with the type that was expected. Unknown members of the plugin itself are
// ignored, even nested ones, but an unknown member inside hooks is an error that lists the known
// names. An id made up of spaces is refused just like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Plugin, EntryRead,
    testing::Values(
        Row{"minimal", P, plugin, {}, ""}, Row{"empty_files", P, plugin, {set("files", json::array{})}, ""},
        Row{"no_files", P, plugin, {drop("files")}, "missing field `files`"},
        Row{"no_id_no_version", P, plugin, {drop2("id", "version")}, "missing field `id`"},
        Row{"no_sha_no_files", P, plugin, {drop2("sha256", "files")}, "missing field `sha256`"},
        Row{"hooks_null", P, plugin, {set("hooks", nullptr)}, "invalid type: null, expected struct PluginHooksRef"},
        Row{"hooks_unknown_member",
            P,
            plugin,
            {set("hooks", json::object{{"governance", true}, {"x", 1}})},
            "unknown field `x`, expected one of `governance`, `comms`, `judge`, `include`"},
        Row{"publication_null", P, plugin, {set("publication", nullptr)}, ""},
        Row{"publication_bad_digest",
            P,
            plugin,
            {set("publication", json::object{{"publication_id", "p"},
                                             {"resource_id", "r"},
                                             {"revision_id", "v"},
                                             {"generation", 1},
                                             {"bundle_digest", "00"}})},
            "Sha256Digest: expected 64 hex chars, got 2"},
        Row{"blank_id", P, plugin, {set("id", "   ")}, "PluginId cannot be empty"},
        Row{"empty_id", P, plugin, {set("id", "")}, "PluginId cannot be empty"},
        Row{"numeric_version", P, plugin, {set("version", 1)}, "invalid type: integer `1`, expected a string"},
        Row{"unknown_nested_key",
            P,
            plugin,
            {set("extra", json::object{{"deep", json::array{1, {{"x", nullptr}}}}})},
            ""},
        Row{"files_null", P, plugin, {set("files", nullptr)}, "invalid type: null, expected a sequence"},
        Row{"file_as_text",
            P,
            plugin,
            {set("files", json::array{"bin/run.sh"})},
            "invalid type: string \"bin/run.sh\", expected struct PluginFile"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives a valid file that differs from plugin_file in one member, for lists whose entries must be
// told apart.
json::object file_with(const char* key, json::value v) {
  json::object f = plugin_file();
  f[key] = v;
  return f;
}

// Size covers the full unsigned 64-bit range, up to 18446744073709551615, which is 2^64 - 1. The
// wording separates two failures: -1 is an integer outside the range and gives "invalid value",
// while 1.5 and "12" are of the wrong kind and give "invalid type". For digests, 63 characters
// fail on length, and 64 uppercase ones have the right length and fail on case.
INSTANTIATE_TEST_SUITE_P(
    File, EntryRead,
    testing::Values(
        Row{"minimal", F, plugin_file, {}, ""}, Row{"size_zero", F, plugin_file, {set("size", 0)}, ""},
        Row{"size_max", F, plugin_file, {set("size", 18446744073709551615ull)}, ""},
        Row{"size_negative", F, plugin_file, {set("size", -1)}, "invalid value: integer `-1`, expected u64"},
        Row{"size_fraction", F, plugin_file, {set("size", 1.5)}, "invalid type: floating point `1.5`, expected u64"},
        Row{"size_text", F, plugin_file, {set("size", "12")}, "invalid type: string \"12\", expected u64"},
        Row{"digest_upper",
            F,
            plugin_file,
            {set("sha256", json::string(std::string(64, 'A')))},
            "Sha256Digest: expected lowercase hex characters"},
        Row{"digest_63",
            F,
            plugin_file,
            {set("sha256", json::string(std::string(63, 'a')))},
            "Sha256Digest: expected 64 hex chars, got 63"},
        Row{"no_path", F, plugin_file, {drop("path")}, "missing field `path`"},
        Row{"no_size", F, plugin_file, {drop("size")}, "missing field `size`"},
        Row{"unknown_nested_key", F, plugin_file, {set("mode", json::object{{"x", json::object{}}})}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Host names are free text, so "vim" is accepted, but plugin references are checked one by one: in
// ["ok", ""] the second entry fails the whole read. A tab alone counts as blank for an id. Null is
// allowed for instructions, which are optional, and refused for tags, which must be a list if
// present. Front matter has to be a mapping, so an array fails during the read and not later at
// rendering.
INSTANTIATE_TEST_SUITE_P(
    Skill, EntryRead,
    testing::Values(
        Row{"minimal_without_body", S, skill, {}, ""},
        Row{"unknown_host_kept", S, skill, {set("hosts", json::array{"vim", "claude-code"})}, ""},
        Row{"blank_name", S, skill, {set("name", " ")}, "SkillName cannot be empty"},
        Row{"blank_id", S, skill, {set("id", "\t")}, "SkillId cannot be empty"},
        Row{"bad_plugin_ref", S, skill, {set("plugins", json::array{"ok", ""})}, "PluginId cannot be empty"},
        Row{"source_without_path",
            S,
            skill,
            {set("source", json::object{{"plugin_id", "acme"}})},
            "missing field `path`"},
        Row{"source_blank_plugin",
            S,
            skill,
            {set("source", json::object{{"plugin_id", " "}, {"path", "x.md"}})},
            "PluginId cannot be empty"},
        Row{"no_description", S, skill, {drop("description")}, "missing field `description`"},
        Row{"no_file_path_no_sha", S, skill, {drop2("file_path", "sha256")}, "missing field `file_path`"},
        Row{"tags_null", S, skill, {set("tags", nullptr)}, "invalid type: null, expected a sequence"},
        Row{"instructions_null", S, skill, {set("instructions", nullptr)}, ""},
        Row{"frontmatter_array",
            S,
            skill,
            {set("frontmatter", json::array{1})},
            "invalid type: sequence, expected a YAML mapping"}),
    [](const auto& info) { return std::string(info.param.name); });

// Instructions are required here and may not be null, whereas a skill accepts both cases. The
// error for an empty id names MarketplaceRuleId, the type of the id, and not the record.
INSTANTIATE_TEST_SUITE_P(
    Rule, EntryRead,
    testing::Values(
        Row{"minimal", R, rule, {}, ""},
        Row{"no_instructions", R, rule, {drop("instructions")}, "missing field `instructions`"},
        Row{"instructions_null", R, rule, {set("instructions", nullptr)}, "invalid type: null, expected a string"},
        Row{"unknown_hosts", R, rule, {set("hosts", json::array{"emacs"})}, ""},
        Row{"blank_name", R, rule, {set("name", "  ")}, "RuleName cannot be empty"},
        Row{"blank_id", R, rule, {set("id", "")}, "MarketplaceRuleId cannot be empty"},
        Row{"publication_null", R, rule, {set("publication", nullptr)}, ""},
        Row{"plugins_null", R, rule, {set("plugins", nullptr)}, "invalid type: null, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

// The id may be empty, but the name may not, and "unknown" is reserved as a name. Provider and
// model take any text, even empty or blank, and null makes them absent. With is_primary and
// is_default both missing, the error names is_default.
INSTANTIATE_TEST_SUITE_P(
    Agent, EntryRead,
    testing::Values(
        Row{"minimal", A, agent, {}, ""}, Row{"no_enabled", A, agent, {drop("enabled")}, "missing field `enabled`"},
        Row{"enabled_null", A, agent, {set("enabled", nullptr)}, "invalid type: null, expected a boolean"},
        Row{"empty_id", A, agent, {set("id", "")}, ""},
        Row{"empty_name", A, agent, {set("name", "")}, "AgentName cannot be empty"},
        Row{"sentinel_name",
            A,
            agent,
            {set("name", "unknown")},
            "AgentName: 'unknown' is a reserved sentinel, not an agent name"},
        Row{"provider_model_free_text", A, agent, {set("provider", ""), set("model", " ")}, ""},
        Row{"nulls_are_absent",
            A,
            agent,
            {set("provider", nullptr), set("model", nullptr), set("system_prompt", nullptr)},
            ""},
        Row{"skills_null",
            A,
            agent,
            {set("skills", nullptr)},
            "invalid type: null, expected struct PluginComponentRef"},
        Row{"tags_null", A, agent, {set("tags", nullptr)}, "invalid type: null, expected a sequence"},
        Row{"no_primary_no_default", A, agent, {drop2("is_primary", "is_default")}, "missing field `is_default`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Timeout is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and passes, and one more is
// refused. A null timeout counts as absent, but a null is_async is an error because that field is
// a plain boolean with a default. Event and category names are case-sensitive. An event may also
// come as an object with the variant as its single key and null as its value.
INSTANTIATE_TEST_SUITE_P(
    Hook, EntryRead,
    testing::Values(
        Row{"minimal", H, hook, {}, ""}, Row{"no_category", H, hook, {drop("category")}, "missing field `category`"},
        Row{"no_command_no_category", H, hook, {drop2("command", "category")}, "missing field `command`"},
        Row{"timeout_max", H, hook, {set("timeout", 4294967295ull)}, ""},
        Row{"timeout_over",
            H,
            hook,
            {set("timeout", 4294967296ull)},
            "invalid value: integer `4294967296`, expected u32"},
        Row{"timeout_negative", H, hook, {set("timeout", -1)}, "invalid value: integer `-1`, expected u32"},
        Row{"timeout_fraction", H, hook, {set("timeout", 2.5)}, "invalid type: floating point `2.5`, expected u32"},
        Row{"timeout_null", H, hook, {set("timeout", nullptr)}, ""},
        Row{"is_async_null", H, hook, {set("is_async", nullptr)}, "invalid type: null, expected a boolean"},
        Row{"event_lower_case",
            H,
            hook,
            {set("event", "pretooluse")},
            "unknown variant `pretooluse`, expected one of `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, "
            "`SessionStart`, `SessionEnd`, `UserPromptSubmit`, `Notification`, `Stop`, `SubagentStart`, "
            "`SubagentStop`"},
        Row{"event_object_form", H, hook, {set("event", json::object{{"Stop", nullptr}})}, ""},
        Row{"category_unknown",
            H,
            hook,
            {set("category", "System")},
            "unknown variant `System`, expected `system` or `custom`"},
        Row{"blank_id", H, hook, {set("id", " ")}, "HookId cannot be empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Values kept and defaults taken ----

TEST(PluginEntry, KeepsValuesAndTakesDefaults) {
  // Spaces around an id are kept, not trimmed. The blank_id row shows that only an id with nothing
  // else in it is refused.
  auto p = read<en::PluginEntry>(plugin(), {set("id", " acme ")});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id.as_str(), " acme ");
  EXPECT_EQ(p->version, "1.0.0");
  // Absent hooks give the same value as a default-constructed PluginHooksRef, so code that reads
  // them needs no check for absence.
  EXPECT_EQ(p->hooks, veltranquist_models::plugin::PluginHooksRef{});
  EXPECT_FALSE(p->publication);
  // ASSERT stops the test here, because the next lines index the list.
  ASSERT_EQ(p->files.size(), 1u);
  EXPECT_EQ(p->files[0].path, "bin/run.sh");
  EXPECT_EQ(p->files[0].size, 12u);
  EXPECT_EQ(p->files[0].sha256.as_str(), kDigest);
}

TEST(PluginEntry, FilesKeepDocumentOrderAndPublicationIsRead) {
  // The order z, a, m is neither ascending nor descending, so sorting in either direction would be
  // noticed.
  json::array files{file_with("path", "z"), file_with("path", "a"), file_with("path", "m")};
  auto p = read<en::PluginEntry>(plugin(), {set("files", files), set("publication", publication()),
                                            set("hooks", json::object{{"comms", true}, {"include", {"h1"}}})});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->files.size(), 3u);
  EXPECT_EQ(p->files[0].path, "z");
  EXPECT_EQ(p->files[1].path, "a");
  EXPECT_EQ(p->files[2].path, "m");
  ASSERT_TRUE(p->publication);
  EXPECT_EQ(p->publication->generation, 3);
  EXPECT_TRUE(p->hooks.comms);
  // The nested list {"h1"} in the edit becomes a JSON array with one string, hence a vector of one
  // name.
  EXPECT_EQ(p->hooks.include, std::vector<std::string>{"h1"});
  // Compares records with publication, hooks and three files all set, so equality is tried on more
  // than default values.
  const en::PluginEntry copy = *p;
  EXPECT_EQ(copy, *p);
}

// The texts are written by hand because a json::object holds a key only once, so no edit could
// produce a repeat.
TEST(EntryDuplicates, RepeatedKeyFailsEvenWithEqualValues) {
  const std::string digest = "\"" + kDigest + "\"";
  auto p = vj::from_str<en::PluginEntry>(R"({"id":"a","id":"a","version":"1","sha256":)" + digest + R"(,"files":[]})");
  ASSERT_FALSE(p);
  // The position is that of the closing quote of the second key: the first member with its comma
  // fills columns 1 to 10, and the second "id" with its quotes fills 11 to 14.
  EXPECT_EQ(p.error().message(), "duplicate field `id` at line 1 column 14");
  auto f = vj::from_str<en::PluginFile>(R"({"path":"a","size":1,"size":1,"sha256":)" + digest + "}");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "duplicate field `size`");
  // This text also lacks every required member, yet the repeat is what gets reported: it is met
  // while reading, before missing fields are looked for.
  auto h = vj::from_str<en::HookEntry>(R"({"tags":[],"tags":[]})");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "duplicate field `tags`");
}

// The input is a bare value instead of an object, so the error has to name the record type. Null
// is no exception: a whole record can't be null, though some of its members can.
TEST(EntryNames, WrongJsonTypeNamesTheRecord) {
  EXPECT_EQ(error_of<en::SkillEntry>("1"), "invalid type: integer `1`, expected struct SkillEntry");
  EXPECT_EQ(error_of<en::SkillSource>("true"), "invalid type: boolean `true`, expected struct SkillSource");
  EXPECT_EQ(error_of<en::RuleEntry>("null"), "invalid type: null, expected struct RuleEntry");
  EXPECT_EQ(error_of<en::AgentEntry>("\"a\""), "invalid type: string \"a\", expected struct AgentEntry");
  EXPECT_EQ(error_of<en::HookEntry>("2.5"), "invalid type: floating point `2.5`, expected struct HookEntry");
  EXPECT_EQ(error_of<en::PluginEntry>("0"), "invalid type: integer `0`, expected struct PluginEntry");
}

TEST(SkillEntry, AbsentFieldsTakeDefaultsAndTextsAreKept) {
  auto s = read<en::SkillEntry>(skill(), {set("hosts", json::array{"vim", "opencode"})});
  ASSERT_TRUE(s) << s.error().message();
  // These four are empty optionals, not empty values, so a caller can tell "not given" from "given
  // as empty text".
  EXPECT_FALSE(s->publication);
  EXPECT_FALSE(s->instructions);
  EXPECT_FALSE(s->source);
  EXPECT_FALSE(s->frontmatter);
  EXPECT_TRUE(s->tags.empty());
  EXPECT_TRUE(s->plugins.empty());
  // Both names are kept in document order, whether or not they belong to a known host.
  EXPECT_EQ(s->hosts, (std::vector<std::string>{"vim", "opencode"}));
  EXPECT_EQ(s->name.as_str(), "Writer");
}

TEST(SkillEntry, SourceAndInlineBodyAreRead) {
  auto s = read<en::SkillEntry>(
      skill(), {set("instructions", "Body\n"), set("source", json::object{{"plugin_id", "acme"}, {"path", "../x.md"}}),
                set("plugins", json::array{"acme", " b "})});
  ASSERT_TRUE(s) << s.error().message();
  // The line feed at the end must survive, since the body is kept as written.
  EXPECT_EQ(*s->instructions, "Body\n");
  ASSERT_TRUE(s->source);
  EXPECT_EQ(s->source->plugin_id.as_str(), "acme");
  EXPECT_EQ(s->source->path, "../x.md");  // confined later, by the sync engine
  ASSERT_EQ(s->plugins.size(), 2u);
  // References keep their spaces like other ids, so " b " does not equal "b".
  EXPECT_EQ(s->plugins[1].as_str(), " b ");
}

// ---- Front matter: read from the manifest, rendered for the skill file ----

struct FrontmatterCase {
  // Used as the test name, with the same limits as Row::name.
  const char* name;
  const char* frontmatter;  // JSON text of the member's value; null: the member is absent
  // The exact YAML text, including the line feed after the last entry. It is empty, without even a
  // line feed, when no key passes through.
  const char* rendered;
};

void PrintTo(const FrontmatterCase& c, std::ostream* os) { *os << c.name; }

class SkillFrontmatter : public testing::TestWithParam<FrontmatterCase> {};

TEST_P(SkillFrontmatter, RendersThePassThroughKeys) {
  const auto& c = GetParam();
  json::object o = skill();
  // A null pointer leaves the member out, while the text "null" sets it to JSON null. The first
  // two cases cover one each, and both render as empty text.
  if (c.frontmatter) o["frontmatter"] = json::parse(c.frontmatter);
  auto s = vj::from_str<en::SkillEntry>(json::serialize(o));
  ASSERT_TRUE(s) << s.error().message();
  // Rendering is a second step with its own error, so a successful read doesn't yet prove that
  // there is text to compare.
  auto text = s->passthrough_frontmatter();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, c.rendered);
}

// Seven keys are dropped whatever their value, even a number: name, title, description, tags,
// category, display_category and hosts. The match is case-sensitive, so "Name" stays. The rest
// keep their source order, zeta before alpha. Text that YAML would take for another type is
// quoted, so the string "true" becomes 'true' and the boolean stays plain. Text with line feeds
// becomes a literal block, and an empty list stays inline as [].
INSTANTIATE_TEST_SUITE_P(
    Cases, SkillFrontmatter,
    testing::Values(FrontmatterCase{"absent", nullptr, ""}, FrontmatterCase{"null", "null", ""},
                    FrontmatterCase{"empty", "{}", ""},
                    FrontmatterCase{"only_platform_keys", R"({"name":"x","description":"y"})", ""},
                    FrontmatterCase{
                        "all_platform_keys",
                        R"({"name":1,"title":1,"description":1,"tags":1,"category":1,"display_category":1,"hosts":1})",
                        ""},
                    FrontmatterCase{"capitalised_and_license", R"({"Name":"x","license":"MIT","name":"y"})",
                                    "Name: x\nlicense: MIT\n"},
                    FrontmatterCase{"source_order", R"({"zeta":1,"alpha":2})", "zeta: 1\nalpha: 2\n"},
                    FrontmatterCase{"line_feed_literal", R"({"notes":"one\ntwo\n"})", "notes: |\n  one\n  two\n"},
                    FrontmatterCase{"text_true_quoted_bool_plain", R"({"a":"true","b":true})", "a: 'true'\nb: true\n"},
                    FrontmatterCase{"nested", R"({"meta":{"owner":"ops","level":2},"list":["x","y"],"none":[]})",
                                    "meta:\n  owner: ops\n  level: 2\nlist:\n- x\n- y\nnone: []\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the fixture's name because the parameterized tests are registered under
// Cases/SkillFrontmatter.
TEST(SkillFrontmatter, RepeatedKeyFailsTheRead) {
  std::string text = json::serialize(skill());
  // Cuts off the closing brace so that another member can be appended; the added text ends with
  // two braces, one for frontmatter and one for the skill.
  text.pop_back();
  text += R"(,"frontmatter":{"license":"MIT","license":"MIT"}})";
  auto s = vj::from_str<en::SkillEntry>(text);
  ASSERT_FALSE(s);
  // Equal values don't excuse the repeat. The wording differs from "duplicate field" because front
  // matter keys are free and not fields of a record.
  EXPECT_EQ(s.error().text, "duplicate entry with key \"license\"");
}

// ---- Agents and hooks ----

TEST(AgentEntry, DefaultsAndReadValues) {
  auto a = read<en::AgentEntry>(agent(), {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->enabled);
  EXPECT_FALSE(a->provider);
  EXPECT_FALSE(a->model);
  EXPECT_FALSE(a->system_prompt);
  EXPECT_EQ(a->mcp_servers, veltranquist_models::plugin::PluginComponentRef{});
  // With no skills member the source falls back to Explicit; the second read below sets it to
  // Instance.
  EXPECT_EQ(a->skills.source, veltranquist_models::plugin::ComponentSource::Explicit);
  EXPECT_TRUE(a->tags.empty());

  // The key "other" inside skills is ignored, in contrast to plugin hooks, where an unknown member
  // fails the read.
  auto b = read<en::AgentEntry>(
      agent(), {set("skills", json::object{{"source", "instance"}, {"filter", "enabled"}, {"other", 1}}),
                set("provider", "anthropic"), set("model", "claude-x"), set("system_prompt", "Be kind")});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->skills.source, veltranquist_models::plugin::ComponentSource::Instance);
  EXPECT_TRUE(b->skills.filter);
  EXPECT_EQ(b->provider->as_str(), "anthropic");
  EXPECT_EQ(b->model->as_str(), "claude-x");
  EXPECT_EQ(*b->system_prompt, "Be kind");
}

TEST(HookEntry, DefaultsAndReadValues) {
  auto h = read<en::HookEntry>(hook(), {});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_FALSE(h->is_async);
  EXPECT_FALSE(h->timeout);
  EXPECT_EQ(h->event, veltranquist_models::hooks::HookEvent::PreToolUse);
  EXPECT_EQ(h->category, veltranquist_models::hooks::HookCategory::System);

  auto g = read<en::HookEntry>(hook(), {set("is_async", true), set("timeout", 0), set("event", "SubagentStop"),
                                        set("category", "custom"), set("tags", json::array{"b", "a"})});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->is_async);
  // Zero is a real timeout and must not be mistaken for the absent one checked above.
  EXPECT_EQ(g->timeout, 0u);
  EXPECT_EQ(g->event, veltranquist_models::hooks::HookEvent::SubagentStop);
  EXPECT_EQ(g->category, veltranquist_models::hooks::HookCategory::Custom);
  // The tags are given out of alphabetical order to show that they aren't sorted.
  EXPECT_EQ(g->tags, (std::vector<std::string>{"b", "a"}));
}

// ---- Rules for OpenCode's AGENTS.md block ----

en::RuleEntry rule_with(const char* id, std::vector<std::string> hosts) {
  // The id goes through the reader, so it must pass the same rule as one in a manifest; an empty
  // id would fail here.
  auto r = read<en::RuleEntry>(rule(), {set("id", id)});
  // EXPECT is used because the ASSERT macros return without a value and won't compile in a
  // function that returns a record.
  EXPECT_TRUE(r) << r.error().message();
  // Hosts are set directly on the record and replace the empty default.
  r->hosts = std::move(hosts);
  return *r;
}

// One matching host is enough, even beside an unknown one. The comparison is exact, so "OpenCode"
// and "open-code" don't count, and a rule without hosts is not taken to mean all hosts.
TEST(RuleTargets, OnlyKnownOpenCodeHostsCount) {
  EXPECT_TRUE(en::rule_targets_opencode(rule_with("a", {"opencode"})));
  EXPECT_TRUE(en::rule_targets_opencode(rule_with("a", {"nope", "opencode-cli"})));
  EXPECT_FALSE(en::rule_targets_opencode(rule_with("a", {"claude-code", "codex"})));
  EXPECT_FALSE(en::rule_targets_opencode(rule_with("a", {"OpenCode", "open-code"})));
  EXPECT_FALSE(en::rule_targets_opencode(rule_with("a", {})));
}

TEST(RuleTargets, BlockOrderIsByIdBytesAndStable) {
  // Of these six rules, "skip" targets another host and "none" has no hosts, which leaves four.
  std::vector<en::RuleEntry> rules{rule_with("beta", {"opencode"}),           rule_with("skip", {"claude-code"}),
                                   rule_with("alpha", {"opencode"}),          rule_with("Zed", {"opencode-cli"}),
                                   rule_with("alpha", {"opencode-cli", "x"}), rule_with("none", {})};
  // Marks the earlier of the two rules with the id "alpha"; the later one keeps "House style".
  // Without this mark a swap of the two would go unseen.
  rules[2].description = "first alpha";
  auto picked = en::opencode_rules(rules);
  ASSERT_EQ(picked.size(), 4u);
  // Ids compare by byte, so uppercase "Z" (0x5A) comes before lowercase "a" (0x61). An order that
  // ignores case would put "Zed" last.
  EXPECT_EQ(picked[0]->id.as_str(), "Zed");
  EXPECT_EQ(picked[1]->id.as_str(), "alpha");
  EXPECT_EQ(picked[1]->description, "first alpha");
  EXPECT_EQ(picked[2]->id.as_str(), "alpha");
  EXPECT_EQ(picked[3]->id.as_str(), "beta");
}

}  // namespace
