// Layout-preserving TOML editing: byte-exact results of edits on real-world
// shapes, round trips, refusals, and a cross-check of every produced document
// against an independent TOML reader (toml++).
#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/config/write.hpp>

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace td = veltranquist_bridge::config::toml_doc;
namespace cw = veltranquist_bridge::config::write;
using td::Document;
using td::ItemKind;
using td::KeyPath;
using td::Value;

// --- independent reader

std::optional<toml::table> tomlpp_parse(const std::string& text, std::string* error = nullptr) {
  // toml++ is used in its throwing mode here: parse returns a table or throws. Turning the
  // exception into nullopt lets the tests assert that this reader refuses a text as easily as that
  // it accepts one.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) *error = std::string(e.description());
    return std::nullopt;
  }
}

// Steps down one key at a time and returns null when a key is missing or the path would pass
// through something that is not a table, such as an array of tables. An empty path gives the root
// itself. The pointer refers into `root`, so the parsed table must outlive it.
const toml::node* tomlpp_at(const toml::table& root, const KeyPath& path) {
  const toml::node* n = &root;
  for (const std::string& key : path) {
    const toml::table* t = n->as_table();
    if (!t) return nullptr;
    n = t->get(key);
    if (!n) return nullptr;
  }
  return n;
}

// Checks that toml++ reads `value` at `path`.
::testing::AssertionResult tomlpp_has(const toml::table& root, const KeyPath& path, const Value& value) {
  const toml::node* n = tomlpp_at(root, path);
  if (!n) return ::testing::AssertionFailure() << td::join_key(path) << " is missing";
  if (auto* s = std::get_if<std::string>(&value)) {
    auto got = n->value<std::string>();
    if (!n->is_string() || got != *s) return ::testing::AssertionFailure() << td::join_key(path) << " is not " << *s;
  } else if (auto* b = std::get_if<bool>(&value)) {
    // The kind test comes first: as_boolean() returns null for a node of another kind, and ||
    // stops before it is dereferenced. The integer branch relies on the same order.
    if (!n->is_boolean() || n->as_boolean()->get() != *b)
      return ::testing::AssertionFailure() << td::join_key(path) << " is not " << *b;
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    if (!n->is_integer() || n->as_integer()->get() != *i)
      return ::testing::AssertionFailure() << td::join_key(path) << " is not " << *i;
  } else {
    // Reached when the value is none of string, boolean or integer. std::get throws if Value holds
    // something other than a list of strings, so a new alternative needs its own branch above.
    const auto& list = std::get<std::vector<std::string>>(value);
    const toml::array* a = n->as_array();
    // Comparing the sizes first keeps the index below in range and also catches surplus elements
    // that the loop would not look at.
    if (!a || a->size() != list.size()) return ::testing::AssertionFailure() << td::join_key(path) << " size";
    for (std::size_t k = 0; k < list.size(); ++k)
      if ((*a)[k].value<std::string>() != list[k])
        return ::testing::AssertionFailure() << td::join_key(path) << "[" << k << "]";
  }
  return ::testing::AssertionSuccess();
}

// Uses EXPECT because a fatal assertion returns void and cannot stand in a function with a result.
// On failure the test is marked failed and goes on with an empty Document, so callers compare
// against that.
Document parse_ok(const std::string& text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message()) << "\n" << text;
  return doc ? *doc : Document();
}

// --- edit cases

struct Op {
  bool remove = false;
  KeyPath path;
  Value value;
};

Op set(KeyPath path, Value value) { return {false, std::move(path), std::move(value)}; }
Op rm(KeyPath path) { return {true, std::move(path), {}}; }

// Operations run in order on one Document, and `expected` is the complete text after the last of
// them, with line endings and blank lines included. The name also becomes the test name once
// unsuitable characters are replaced.
struct EditCase {
  const char* name;
  std::string input;
  std::vector<Op> ops;
  std::string expected;
};

// An equal path counts as having the prefix: {pat, file} has the prefixes {pat} and {pat, file},
// but {pat} lacks {pat, file}. The length test must come first, since std::equal with one end
// iterator reads as many elements of `path` as the prefix has.
bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Puts in one file the shapes a rewriter could disturb: an end-of-line comment, a quoted header
// key, an array over several lines with a comment inside, and an inline table. kCodexEnabled is
// built from it during initialization, so this definition must stay above that one.
const std::string kCodexConfig =
    "# Codex configuration\n"
    "model = \"gpt-5-codex\"\n"
    "model_reasoning_effort = \"high\"  # deeper thinking\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[tui]\n"
    "notifications = [\"agent-turn-complete\", \"approval-requested\"]\n"
    "\n"
    "[projects.\"/home/me/src/app\"]\n"
    "trust_level = \"trusted\"\n"
    "\n"
    "[mcp_servers.github]\n"
    "command = \"npx\"\n"
    "args = [\n"
    "  \"-y\",              # auto-install\n"
    "  \"@modelcontextprotocol/server-github\",\n"
    "]\n"
    "env = { GITHUB_TOKEN = \"ghp_x\" }\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"gpt-5-mini\"\n";

// Built as the untouched file plus a tail, so the case demands that the edit just appends.
// [marketplaces] and [plugins] get headers of their own because neither table existed; no
// [mcp_servers] header appears, since [mcp_servers.github] already made that table known. The text
// is the result of the first edit, both sides of the repeated edit and the input of the removal.
const std::string kCodexEnabled = kCodexConfig +
                                  "\n"
                                  "[marketplaces]\n"
                                  "\n"
                                  "[marketplaces.veltranquist]\n"
                                  "source_type = \"local\"\n"
                                  "source = \"/home/me/.codex/.veltranquist/marketplace\"\n"
                                  "\n"
                                  "[plugins]\n"
                                  "\n"
                                  "[plugins.\"veltranquist-managed@veltranquist\"]\n"
                                  "enabled = true\n"
                                  "\n"
                                  "[mcp_servers.docs]\n"
                                  "url = \"http://127.0.0.1:4100/mcp/docs\"\n"
                                  "\n"
                                  "[mcp_servers.docs.http_headers]\n"
                                  "Authorization = \"Bearer abc\"\n";

// Holds an `@`, which a bare TOML key may not contain, so headers have to quote it. One case
// writes it in single quotes and expects the edit to find that table and leave its quotes alone.
const KeyPath kPluginKey{"plugins", "veltranquist-managed@veltranquist"};

// The expected texts fix where new text goes. A new key follows its table's last key, ahead of
// trailing comments, so `extra` lands between `file` and `# trailing note`. Root keys must precede
// the first header, since TOML would otherwise give them to that table; so `plain`, though set
// last, ends up above the `weird key` header. The list is returned by value to two callers: the
// parameterized suite, and the exhaustive edit test, which takes just the inputs.
std::vector<EditCase> edit_cases() {
  return {
      {"gateway_url keeps its end-of-line comment",
       "# quenvar bridge\n"
       "gateway_url = \"https://old.example\"   # production gateway\n"
       "\n"
       "[pat]\n"
       "file = \"/home/u/.pat\"\n",
       {set({"gateway_url"}, std::string("https://new.example"))},
       "# quenvar bridge\n"
       "gateway_url = \"https://new.example\"   # production gateway\n"
       "\n"
       "[pat]\n"
       "file = \"/home/u/.pat\"\n"},

      {"new key goes after the table's keys, comments around it stay",
       "# credentials\n"
       "[pat]\n"
       "# where the token lives\n"
       "file = \"/a\"   # keep me\n"
       "# trailing note\n"
       "\n"
       "[drive]\n"
       "enabled = false\n",
       {set({"pat", "file"}, std::string("/b")), set({"pat", "extra"}, std::string("x"))},
       "# credentials\n"
       "[pat]\n"
       "# where the token lives\n"
       "file = \"/b\"   # keep me\n"
       "extra = \"x\"\n"
       "# trailing note\n"
       "\n"
       "[drive]\n"
       "enabled = false\n"},

      {"operator pin in an empty file creates a header for every table",
       "",
       {set({"sync", "trust", "gateway"}, std::string("https://gw.example")),
        set({"sync", "trust", "key"}, std::string("ed25519:AAAA")),
        set({"sync", "trust", "source"}, std::string("operator"))},
       "[sync]\n"
       "\n"
       "[sync.trust]\n"
       "gateway = \"https://gw.example\"\n"
       "key = \"ed25519:AAAA\"\n"
       "source = \"operator\"\n"},

      {"sign-in with a token replaces the session table",
       "gateway_url = \"https://old\"\n"
       "\n"
       "[session]\n"
       "enabled = true\n"
       "generation = \"2f1e6c1a-8a8e-4c55-9f0e-3f0c8d1d2b7a\"\n"
       "\n"
       "[drive]\n"
       "enabled = false\n",
       {set({"gateway_url"}, std::string("https://gw")), rm({"session"}), rm({"pat"}),
        set({"pat", "file"}, std::string("/p"))},
       "gateway_url = \"https://gw\"\n"
       "\n"
       "[drive]\n"
       "enabled = false\n"
       "\n"
       "[pat]\n"
       "file = \"/p\"\n"},

      {"sign-in with a token on its own result is stable",
       "gateway_url = \"https://gw\"\n"
       "\n"
       "[drive]\n"
       "enabled = false\n"
       "\n"
       "[pat]\n"
       "file = \"/p\"\n",
       {set({"gateway_url"}, std::string("https://gw")), rm({"session"}), rm({"pat"}),
        set({"pat", "file"}, std::string("/p"))},
       "gateway_url = \"https://gw\"\n"
       "\n"
       "[drive]\n"
       "enabled = false\n"
       "\n"
       "[pat]\n"
       "file = \"/p\"\n"},

      {"browser-session set-up over a token configuration",
       "gateway_url = \"https://gw\"  # ours\n"
       "\n"
       "# token sign-in\n"
       "[pat]\n"
       "file = \"/p\"\n",
       {set({"gateway_url"}, std::string("https://gw2")), rm({"pat"}), rm({"session"}),
        set({"session", "enabled"}, true),
        set({"session", "generation"}, std::string("0b6f7c9e-1d2a-4e3b-8c4d-5e6f7a8b9c0d"))},
       "gateway_url = \"https://gw2\"  # ours\n"
       "\n"
       "# token sign-in\n"
       "\n"
       "[session]\n"
       "enabled = true\n"
       "generation = \"0b6f7c9e-1d2a-4e3b-8c4d-5e6f7a8b9c0d\"\n"},

      {"Codex config.toml: the bridge's keys are appended, nothing else moves",
       kCodexConfig,
       {set({"marketplaces", "veltranquist", "source_type"}, std::string("local")),
        set({"marketplaces", "veltranquist", "source"}, std::string("/home/me/.codex/.veltranquist/marketplace")),
        set({kPluginKey[0], kPluginKey[1], "enabled"}, true),
        set({"mcp_servers", "docs", "url"}, std::string("http://127.0.0.1:4100/mcp/docs")),
        set({"mcp_servers", "docs", "http_headers", "Authorization"}, std::string("Bearer abc"))},
       kCodexEnabled},

      {"Codex config.toml: the same edit again changes nothing",
       kCodexEnabled,
       {set({"marketplaces", "veltranquist", "source_type"}, std::string("local")),
        set({"marketplaces", "veltranquist", "source"}, std::string("/home/me/.codex/.veltranquist/marketplace")),
        set({kPluginKey[0], kPluginKey[1], "enabled"}, true),
        set({"mcp_servers", "docs", "url"}, std::string("http://127.0.0.1:4100/mcp/docs")),
        set({"mcp_servers", "docs", "http_headers", "Authorization"}, std::string("Bearer abc"))},
       kCodexEnabled},

      {"Codex config.toml: removing the bridge's keys restores the user's file",
       kCodexEnabled,
       {rm(kPluginKey), rm({"marketplaces", "veltranquist"}), rm({"mcp_servers", "docs"}), rm({"plugins"}),
        rm({"marketplaces"})},
       kCodexConfig},

      {"CRLF line endings are kept and used for new lines",
       "# c\r\n"
       "gateway_url = \"a\" # c\r\n"
       "\r\n"
       "[pat]\r\n"
       "file = \"x\"\r\n",
       {set({"gateway_url"}, std::string("b")), set({"pat", "other"}, std::string("y")),
        set({"cowork", "session_org_dir"}, std::string("/s"))},
       "# c\r\n"
       "gateway_url = \"b\" # c\r\n"
       "\r\n"
       "[pat]\r\n"
       "file = \"x\"\r\n"
       "other = \"y\"\r\n"
       "\r\n"
       "[cowork]\r\n"
       "session_org_dir = \"/s\"\r\n"},

      {"dotted keys: values replaced in place, new key joins its dotted siblings",
       "[mcp_servers]\n"
       "docs.url = \"http://old\"\n"
       "docs.http_headers.Authorization = \"Bearer old\"\n"
       "# user server\n"
       "mine.command = \"run\"\n",
       {set({"mcp_servers", "docs", "url"}, std::string("http://new")),
        set({"mcp_servers", "docs", "http_headers", "Authorization"}, std::string("Bearer new")),
        set({"mcp_servers", "docs", "enabled"}, true), rm({"mcp_servers", "mine"})},
       "[mcp_servers]\n"
       "docs.url = \"http://new\"\n"
       "docs.http_headers.Authorization = \"Bearer new\"\n"
       "docs.enabled = true\n"
       "# user server\n"},

      {"dotted keys at the root",
       "pat.file = \"/old\"   # token\n"
       "drive.enabled = true\n",
       {set({"pat", "file"}, std::string("/new")), set({"drive", "enabled"}, false),
        set({"pat", "note"}, std::string("n"))},
       "pat.file = \"/new\"   # token\n"
       "pat.note = \"n\"\n"
       "drive.enabled = false\n"},

      {"removing a dotted-key table removes its lines only",
       "gateway_url = \"g\"\n"
       "session.enabled = true\n"
       "session.generation = \"x\"\n"
       "# trailing\n",
       {rm({"session"})},
       "gateway_url = \"g\"\n"
       "# trailing\n"},

      {"quoted keys in headers are found; new ones are quoted",
       "[projects.\"/home/me/my app\"]\n"
       "trust_level = \"trusted\"\n"
       "\n"
       "[plugins.'veltranquist-managed@veltranquist']\n"
       "enabled = false\n",
       {set({kPluginKey[0], kPluginKey[1], "enabled"}, true),
        set({"projects", "/home/me/my app", "trust_level"}, std::string("untrusted")),
        set({"projects", "/srv/x", "trust_level"}, std::string("trusted"))},
       "[projects.\"/home/me/my app\"]\n"
       "trust_level = \"untrusted\"\n"
       "\n"
       "[plugins.'veltranquist-managed@veltranquist']\n"
       "enabled = true\n"
       "\n"
       "[projects.\"/srv/x\"]\n"
       "trust_level = \"trusted\"\n"},

      {"a multi-line array with comments is replaced, its line comment stays",
       "[claude]\n"
       "models = [\n"
       "  \"a\",  # first\n"
       "  \"b\",\n"
       "]  # models we use\n"
       "auth_scheme = \"bearer\"\n",
       {set({"claude", "models"}, std::vector<std::string>{"x", "y"}), rm({"claude", "auth_scheme"})},
       "[claude]\n"
       "models = [\"x\", \"y\"]  # models we use\n"},

      {"text inside multi-line strings is not structure",
       "notes = \"\"\"\n"
       "[not_a_table]\n"
       "key = \"not a key\"\n"
       "\"\"\"\n"
       "[real]\n"
       "x = 1\n",
       {set({"real", "y"}, std::int64_t{-2}), set({"notes"}, std::string("short")),
        set({"not_a_table", "key"}, std::string("k"))},
       "notes = \"short\"\n"
       "[real]\n"
       "x = 1\n"
       "y = -2\n"
       "\n"
       "[not_a_table]\n"
       "key = \"k\"\n"},

      {"a table where a value is set gives way to the value",
       "[gateway_url]\n"
       "host = \"x\"\n"
       "\n"
       "[gateway_url.sub]\n"
       "y = 1\n"
       "\n"
       "[pat]\n"
       "file = \"p\"\n",
       {set({"gateway_url"}, std::string("https://gw"))},
       "gateway_url = \"https://gw\"\n"
       "[pat]\n"
       "file = \"p\"\n"},

      {"an array of tables where a value is set gives way to the value",
       "[[servers]]\n"
       "name = \"a\"\n"
       "\n"
       "[[servers]]\n"
       "name = \"b\"\n",
       {set({"servers"}, std::string("x"))},
       "servers = \"x\"\n"},

      {"a root without keys gets its first key below the file's opening comment",
       "# my config\n"
       "\n"
       "# token source\n"
       "[pat]\n"
       "file = \"p\"\n",
       {set({"gateway_url"}, std::string("g"))},
       "# my config\n"
       "\n"
       "gateway_url = \"g\"\n"
       "# token source\n"
       "[pat]\n"
       "file = \"p\"\n"},

      {"a comment-only file without a final newline",
       "# only a comment",
       {set({"gateway_url"}, std::string("g"))},
       "# only a comment\n"
       "gateway_url = \"g\"\n"},

      {"a last key line without a final newline",
       "[pat]\n"
       "file = \"p\"",
       {set({"pat", "x"}, std::string("y"))},
       "[pat]\n"
       "file = \"p\"\n"
       "x = \"y\"\n"},

      {"a header-only table gets its key right below the header",
       "[cowork]\n"
       "\n"
       "[drive]\n"
       "enabled = true\n",
       {set({"cowork", "session_org_dir"}, std::string("/s"))},
       "[cowork]\n"
       "session_org_dir = \"/s\"\n"
       "\n"
       "[drive]\n"
       "enabled = true\n"},

      {"a table known only through a sub-table header gets its own header",
       "[a.b]\n"
       "c = 1\n",
       {set({"a", "d"}, std::string("x"))},
       "[a.b]\n"
       "c = 1\n"
       "\n"
       "[a]\n"
       "d = \"x\"\n"},

      {"indentation and spacing of untouched parts stay; new keys follow the indentation",
       "[tui]\n"
       "    theme   =   \"dark\"    # mine\n"
       "    animations = false\n",
       {set({"tui", "theme"}, std::string("light")), set({"tui", "new"}, true)},
       "[tui]\n"
       "    theme   =   \"light\"    # mine\n"
       "    animations = false\n"
       "    new = true\n"},

      {"removing a key keeps the comment above it",
       "[session]\n"
       "# generated\n"
       "generation = \"g\"\n"
       "enabled = true\n",
       {rm({"session", "generation"})},
       "[session]\n"
       "# generated\n"
       "enabled = true\n"},

      {"removing a table takes its sub-tables, arrays of tables and dotted keys",
       "top = 1\n"
       "srv.a = 1\n"
       "\n"
       "[srv.x]\n"
       "k = 1\n"
       "\n"
       "[[srv.list]]\n"
       "n = 1\n"
       "\n"
       "[[srv.list]]\n"
       "n = 2\n"
       "\n"
       "[keep]\n"
       "v = 1\n",
       {rm({"srv"})},
       "top = 1\n"
       "\n"
       "[keep]\n"
       "v = 1\n"},

      {"removing what is not there changes nothing",
       "# nothing to see\n"
       "[pat]\n"
       "file = \"p\"\n",
       {rm({"session"}), rm({"session", "enabled"}), rm({"pat", "missing"})},
       "# nothing to see\n"
       "[pat]\n"
       "file = \"p\"\n"},

      {"removing the only table leaves an empty file",
       "[pat]\n"
       "file = \"p\"\n"
       "\n",
       {rm({"pat"}), rm({"session"})},
       ""},

      {"keys and texts that need quoting and escaping",
       "",
       {set({"weird key", "x.y"}, std::string("quote \" backslash \\ tab\t newline\n ctrl\x01 del\x7f \xc3\xa9")),
        set({"plain"}, std::string("p"))},
       "plain = \"p\"\n"
       "[\"weird key\"]\n"
       "\"x.y\" = \"quote \\\" backslash \\\\ tab\\t newline\\n ctrl\\u0001 del\\u007F \xc3\xa9\"\n"},

      {"integers and string lists",
       "[limits]\n"
       "max = 0x10  # hex\n",
       {set({"limits", "max"}, std::int64_t{9223372036854775807}),
        set({"limits", "names"}, std::vector<std::string>{"a b", "c\"d"}),
        set({"limits", "none"}, std::vector<std::string>{})},
       "[limits]\n"
       "max = 9223372036854775807  # hex\n"
       "names = [\"a b\", \"c\\\"d\"]\n"
       "none = []\n"},

      {"a byte-order mark stays first",
       "\xEF\xBB\xBF[pat]\n"
       "file = \"p\"\n",
       {set({"gateway_url"}, std::string("g"))},
       "\xEF\xBB\xBFgateway_url = \"g\"\n"
       "[pat]\n"
       "file = \"p\"\n"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditCaseTest : public ::testing::TestWithParam<EditCase> {};

// Applies the operations while keeping a list of what the finished file should hold, compares the
// bytes, and then checks that list against toml++. A wrong expected text is thus noticed too, if
// it does not hold the values that the operations set.
TEST_P(EditCaseTest, ChangesOnlyTheIntendedBytes) {
  const EditCase& c = GetParam();
  const std::string& expected = c.expected;
  Document doc = parse_ok(c.input);
  // Confirms that parsing alone leaves the text as it was, so a later difference comes from an
  // edit. It also ends the case when parse_ok fell back to an empty Document for a nonempty input.
  ASSERT_EQ(doc.text(), c.input);
  std::vector<std::pair<KeyPath, Value>> written;
  for (const Op& op : c.ops) {
    // Both kinds of operation override earlier writes at or below their path, so those
    // expectations are dropped before a new one is added. Removing pat after setting pat.file
    // erases that entry; setting the same key twice keeps the second value.
    std::erase_if(written, [&](const auto& w) { return has_prefix(w.first, op.path); });
    if (op.remove) {
      auto r = doc.remove(op.path);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    } else {
      auto r = doc.set(op.path, op.value);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      written.emplace_back(op.path, op.value);
    }
  }
  EXPECT_EQ(doc.text(), expected);

  // The result reads back the same through both readers.
  Document again = parse_ok(doc.text());
  EXPECT_EQ(again.text(), doc.text());
  std::string error;
  auto tbl = tomlpp_parse(doc.text(), &error);
  ASSERT_TRUE(tbl.has_value()) << error << "\n" << doc.text();
  for (const auto& [path, value] : written) EXPECT_TRUE(tomlpp_has(*tbl, path, value));
  for (const Op& op : c.ops) {
    // A removed path may exist again through a later set. After rm(pat) and set(pat.file) the
    // surviving entry has pat as its prefix, so absence is not demanded; rm(session) in the same
    // case has no surviving write below it and must be gone.
    bool rewritten =
        std::any_of(written.begin(), written.end(), [&](const auto& w) { return has_prefix(w.first, op.path); });
    if (op.remove && !rewritten) {
      EXPECT_EQ(tomlpp_at(*tbl, op.path), nullptr) << td::join_key(op.path);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TomlEdit, EditCaseTest, ::testing::ValuesIn(edit_cases()),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           // GoogleTest wants parameter names made of letters, digits and
                           // underscores, and unique within the suite. `a comment-only file`
                           // starts the name `a_comment_only_file`, so two case names that differ
                           // in punctuation alone would collide.
                           std::string name;
                           // The cast below is needed because std::isalnum is undefined for
                           // negative values, which a plain char can have for bytes above 0x7F.
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// --- round trips

const char* const kRoundTrip[] = {
    "",
    "\n\n  \t\n",
    "# just a comment",
    "a = 1",
    "a = 1\r\nb = \"two\"\r\n[t]\r\nc = [\r\n  1, # one\r\n  2,\r\n]\r\n",
    "\xEF\xBB\xBF"
    "title = \"bom\"\n",
    "# Codex-like\n"
    "model = \"o3\"\n"
    "[shell_environment_policy]\n"
    "inherit = \"core\"\n"
    "exclude = [\"AWS_*\", \"AZURE_*\"]\n"
    "[history]\n"
    "persistence = \"save-all\"\n"
    "max_bytes = 1_000_000\n"
    "ratio = 6.626e-34\n"
    "pi = +3.1415\n"
    "big = 0xDEAD_BEEF\n"
    "oct = 0o755\n"
    "bin = 0b1101\n"
    "when = 1979-05-27T07:32:00-08:00\n"
    "utc = 1979-05-27T07:32:00Z\n"
    "local = 1979-05-27 07:32:00.999\n"
    "date = 1979-05-27\n"
    "time = 07:32:00\n"
    "inf_v = -inf\n"
    "nan_v = nan\n"
    "exp = 5e+22\n"
    "lit = 'C:\\Users\\nodejs\\templates'\n"
    "ml = \"\"\"\n"
    "Roses are red \\\n"
    "  Violets are blue\"\"\"\n"
    "mll = '''\n"
    "The first newline is\n"
    "trimmed in raw strings.\n"
    "'''\n"
    "quotes = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\n"
    "q5 = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n"
    "lq = '''''That,'' she said.'''''\n"
    "\"quoted key\" = 1\n"
    "'literal key' = 2\n"
    "\"\" = 3\n"
    "a . b . c = 4\n"
    "unicode = \"\\u00e9 \\U0001F600 \xe2\x82\xac\"\n"
    "nested = { x = 1, y.z = [1, { w = \"v\" }], \"q k\" = true }\n"
    "empty_arr = [ ]\n"
    "empty_tbl = {}\n"
    "mixed = [ 1, \"two\", [3], {four = 4}, ]\n"
    "[[fruit]]\n"
    "name = \"apple\"\n"
    "[fruit.physical]\n"
    "color = \"red\"\n"
    "[[fruit.varieties]]\n"
    "name = \"red delicious\"\n"
    "[[fruit]]\n"
    "name = \"banana\"\n"
    "[ spaced . \"header\" ]\t# tab before comment\n"
    "k = \"v\"\n"
    "[fruit2]\n"
    "apple.color = \"red\"\n"
    "apple.taste.sweet = true\n"
    "[fruit2.apple.texture]\n"
    "smooth = true\n"
    "[x.y.z.w]\n"
    "[x]\n"
    "leaf = 1\n",
};

// No edit is made, so the parser must keep even the bytes that carry no value: a byte-order mark,
// CRLF endings, blanks inside headers, lines of whitespace and a missing final newline.
TEST(TomlDocRoundTrip, UntouchedDocumentsAreByteForByte) {
  for (const char* text : kRoundTrip) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << text;
    EXPECT_EQ(doc->text(), text);
    std::string error;
    // Confirms that the sample itself is valid TOML, so a failure above points at the editor and
    // not at the sample.
    EXPECT_TRUE(tomlpp_parse(text, &error).has_value()) << error << "\n" << text;
  }
}

TEST(TomlDocRoundTrip, ValuesReadLikeAnIndependentReader) {
  // Index 6 is the long Codex-like sample; an entry inserted ahead of it would shift the index and
  // make these lookups fail. The keys are looked up under `history` because they follow that
  // header.
  Document doc = parse_ok(kRoundTrip[6]);
  auto tbl = tomlpp_parse(kRoundTrip[6]);
  ASSERT_TRUE(tbl.has_value());
  // Covers string forms that are easy to misread: escapes, a line-ending backslash, a trimmed
  // first newline and quotes next to the closing delimiter. toml++ supplies the expected values,
  // so none is spelled out here.
  for (const char* key : {"ml", "mll", "quotes", "q5", "lq", "lit", "unicode"}) {
    auto mine = doc.get({"history", key});
    ASSERT_TRUE(mine.has_value()) << key;
    EXPECT_EQ(mine->as_string(), tomlpp_at(*tbl, {"history", key})->value<std::string>()) << key;
  }
  // Base prefixes and underscores are resolved: 0xDEAD_BEEF reads as 3735928559, and 0o755 equals
  // the C++ octal literal 0755, which is 493.
  EXPECT_EQ(doc.get({"history", "big"})->as_integer(), 0xDEADBEEF);
  EXPECT_EQ(doc.get({"history", "oct"})->as_integer(), 0755);
  EXPECT_EQ(doc.get({"history", "max_bytes"})->as_integer(), 1000000);
  // The parts that are written decide the kind: a date with a time and `-08:00` is an offset
  // date-time, and without an offset it is local, even with a space in place of the `T`.
  EXPECT_EQ(doc.get({"history", "when"})->kind, ItemKind::OffsetDateTime);
  EXPECT_EQ(doc.get({"history", "local"})->kind, ItemKind::LocalDateTime);
  EXPECT_EQ(doc.get({"history", "date"})->kind, ItemKind::LocalDate);
  EXPECT_EQ(doc.get({"history", "time"})->kind, ItemKind::LocalTime);
  // Compared by kind, since NaN is not equal to itself.
  EXPECT_EQ(doc.get({"history", "nan_v"})->kind, ItemKind::Float);
  // The source has `a . b . c = 4`; blanks around the dots do not become part of the keys.
  EXPECT_EQ(doc.get({"history", "a", "b", "c"})->as_integer(), 4);
  EXPECT_EQ(doc.get({"history", ""})->as_integer(), 3);
  EXPECT_EQ(doc.get({"history", "quoted key"})->as_integer(), 1);
  EXPECT_EQ(doc.get({"fruit"})->kind, ItemKind::ArrayOfTables);
  // Two [[fruit]] headers give two elements. [[fruit.varieties]] belongs to the first of them and
  // adds none here.
  EXPECT_EQ(doc.get({"fruit"})->elements.size(), 2u);
  // The path crosses two ways of defining tables: `apple` comes from dotted keys under [fruit2],
  // and `texture` from its own header.
  EXPECT_EQ(doc.get({"fruit2", "apple", "texture", "smooth"})->as_bool(), true);
}

// Appends paths depth first, a table before its contents, without clearing `out`. Items that are
// not table-like are listed themselves but not entered.
void collect_paths(const td::Item& item, const KeyPath& prefix, std::vector<KeyPath>& out) {
  for (const td::Entry& e : item.entries) {
    KeyPath path = prefix;
    path.push_back(e.key);
    out.push_back(path);
    if (e.item.is_table_like()) collect_paths(e.item, path, out);
  }
}

// Every key of a corpus of real-world shapes, and new keys below each, is set and
// removed; whatever the editor accepts must stay valid TOML that an independent
// reader understands, and whatever it refuses must leave the text alone.
TEST(TomlDocEdit, EveryEditOfEveryKeyLeavesValidToml) {
  std::vector<std::string> corpus(std::begin(kRoundTrip), std::end(kRoundTrip));
  for (const EditCase& c : edit_cases()) corpus.push_back(c.input);
  for (const std::string& text : corpus) {
    Document doc = parse_ok(text);
    std::vector<KeyPath> paths;
    collect_paths(doc.root(), {}, paths);
    // Neither name occurs in the samples, so even an empty text gets one table and one root key to
    // create.
    std::vector<KeyPath> targets = {{"brand_new", "x"}, {"top_level_new"}};
    for (const KeyPath& p : paths) {
      targets.push_back(p);
      KeyPath child = p;
      // The blank forces quoting of the new key. Below a table this asks for an added key; below a
      // plain value the path runs through a non-table, which exercises the refusal branch.
      child.push_back("new key");
      targets.push_back(child);
      // `child` already ends in `new key`, so this target lies two levels below the known path and
      // needs a table in between.
      child.push_back("deeper");
      targets.push_back(child);
    }
    int n = 0;
    for (const KeyPath& target : targets) {
      // Alternates the kind of value by target: the first (n = 0) gets the list, the second the
      // text. Both branches are wrapped in Value because the conditional operator needs a common
      // type.
      Value value = (n++ % 2) ? Value(std::string("v")) : Value(std::vector<std::string>{"a", "b"});
      // Copying the parsed document gives each target the same starting text, so edits do not
      // build on one another and a refusal can be compared with `text`.
      Document edited = doc;
      // Acceptance is not prescribed here; either outcome is checked for what it leaves behind.
      // The edit cases fix edits that must succeed, and the ConfigWrite tests fix paths that must
      // be refused.
      if (auto r = edited.set(target, value); r) {
        auto tbl = tomlpp_parse(edited.text());
        ASSERT_TRUE(tbl.has_value()) << "set " << td::join_key(target) << "\n" << edited.text();
        EXPECT_TRUE(tomlpp_has(*tbl, target, value)) << edited.text();
        // A repeated set must find the key it has just written, whatever quoting or table form was
        // used, and must not add another.
        std::string once = edited.text();
        ASSERT_TRUE(edited.set(target, value).has_value());
        EXPECT_EQ(edited.text(), once) << "setting the same value twice";
      } else {
        EXPECT_EQ(edited.text(), text);
      }
      // Starts from `doc` again and not from `edited`, so removal meets the original text. Targets
      // that do not exist there can be removed successfully without a change, and they pass the
      // same checks.
      Document removed = doc;
      if (auto r = removed.remove(target); r) {
        auto tbl = tomlpp_parse(removed.text());
        ASSERT_TRUE(tbl.has_value()) << "remove " << td::join_key(target) << "\n" << removed.text();
        EXPECT_EQ(tomlpp_at(*tbl, target), nullptr) << removed.text();
      } else {
        EXPECT_EQ(removed.text(), text);
      }
    }
  }
}

TEST(TomlDocGet, FollowsTablesAndInlineTablesOnly) {
  Document doc = parse_ok(
      "gateway_url = \"https://gw\"\n"
      "session = { enabled = true, extra.deep = \"d\" }\n"
      "list = [{ a = 1 }]\n"
      "[[servers]]\n"
      "name = \"a\"\n");
  EXPECT_EQ(doc.get({"gateway_url"})->as_string(), "https://gw");
  EXPECT_EQ(doc.get({"session", "enabled"})->as_bool(), true);
  // `extra.deep` is a dotted key inside the inline table, so it counts as two further levels.
  EXPECT_EQ(doc.get({"session", "extra", "deep"})->as_string(), "d");
  EXPECT_EQ(doc.get({"session"})->kind, ItemKind::InlineTable);
  // A path has no way to name an element, so a lookup stops at an array even if its single element
  // has the key. The same goes for [[servers]] below.
  EXPECT_FALSE(doc.get({"list", "a"}).has_value());
  EXPECT_FALSE(doc.get({"servers", "name"}).has_value());
  EXPECT_FALSE(doc.get({"gateway_url", "x"}).has_value());
  EXPECT_FALSE(doc.get({"missing"}).has_value());
  // `raw` is the source text of the value with its quotes, where as_string() gives the decoded
  // text.
  EXPECT_EQ(doc.get({"gateway_url"})->raw, "\"https://gw\"");

  // The same walk on a root item.
  td::Item root = doc.root();
  EXPECT_EQ(cw::get(root, {"session", "extra", "deep"})->as_string(), "d");
  EXPECT_FALSE(cw::get(root, {"servers", "name"}).has_value());
  // Top-level entries keep the order of the text: gateway_url, session, list and servers, the last
  // at index 3.
  ASSERT_EQ(root.entries.size(), 4u);
  EXPECT_EQ(root.entries[3].key, "servers");
}

// --- refusals

struct BadCase {
  const char* text;
  std::size_t line;
  // Starts at 1 and counts characters, not bytes: in `s = "é" x` the x is column 9, though é takes
  // two bytes and puts it at byte 10.
  std::size_t column;
  // Searched for within the reported reason, so it may be just a part of it, as `invalid integer`
  // is in the row with a number too large for 64 bits.
  const char* reason;
};

TEST(TomlDocParse, SyntaxErrorsAndDuplicatesGivePositions) {
  // The rows also fix what a position points at. An unclosed string or array is reported at its
  // opening delimiter, so `k = [1, 2` gives column 5. A duplicate is reported at the second
  // definition, so `x = { a = 1, a = 2 }` gives column 14. A missing token is reported where it
  // was expected, so `[tbl` gives column 5, the line end. A header that conflicts with an earlier
  // definition is reported at its opening bracket.
  const BadCase cases[] = {
      {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"[t]\nx = 1\n\n[t]\n", 4, 1, "duplicate table `t`"},
      {"[t]\nx.y = 1\nx.y = 2\n", 3, 1, "duplicate key `t.x.y`"},
      {"[a]\nb.c = 1\n[a.b]\n", 3, 1, "table `a.b` is already defined by dotted keys"},
      {"x = { a = 1, a = 2 }\n", 1, 14, "duplicate key `a`"},
      {"x = {a = 1}\n[x]\n", 2, 1, "duplicate key `x`"},
      {"x = {a = 1}\nx.b = 2\n", 2, 1, "inline table `x` cannot be extended"},
      {"x = 1\n[x.y]\n", 2, 1, "key `x` is a value, not a table"},
      {"[[a]]\n[a]\n", 2, 1, "`a` is an array of tables, not a table"},
      {"a = []\n[[a]]\n", 2, 1, "`a` is already defined and is not an array of tables"},
      {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", 4, 1, "table `a.b.c` has its own header"},
      {"a = \"unterminated\nb = 1\n", 1, 5, "unterminated string"},
      {"a = 1 2\n", 1, 7, "expected a newline or a comment, found `2`"},
      {"s = \"\xc3\xa9\" x\n", 1, 9, "expected a newline"},
      {"a = 1\r\nb = 2\r", 2, 6, "carriage return without a line feed"},
      {"\xc3\xa9 = 1\n", 1, 1, "invalid character `\xc3\xa9` in a key"},
      {"a = 1\n  b = \"\\q\"\n", 2, 8, "invalid escape sequence"},
      {"k = 1979-02-30\n", 1, 5, "invalid date or time"},
      {"k = 0123\n", 1, 5, "invalid integer `0123`"},
      {"k = 9223372036854775808\n", 1, 5, "invalid integer"},
      {"k = 1.\n", 1, 5, "invalid float"},
      {"k = [1, 2\n", 1, 5, "unterminated array"},
      {"k = [1 2]\n", 1, 8, "expected `,` or `]`"},
      {"t = { a = 1,\n b = 2 }\n", 1, 13, "newline in an inline table"},
      {"t = { a = 1, }\n", 1, 14, "trailing comma in an inline table"},
      {"a = \"\xff\"\n", 1, 6, "invalid UTF-8"},
      {"ab = 1\n[tbl\n", 2, 5, "expected `]` to close a table header"},
      {"[[tbl]\n", 1, 6, "expected `]]`"},
      {"a = \n", 1, 5, "expected a value after `=`"},
      {"a\n", 1, 2, "expected `=` after a key"},
      {"a = tru\n", 1, 5, "invalid value `tru`"},
      {"a = 'x\n", 1, 5, "unterminated string"},
      {"a = \"\"\"x\n", 1, 5, "unterminated multi-line string"},
      {"# bell \x07\n", 1, 8, "control character U+0007 in a comment"},
      {"a = \"\\uD800\"\n", 1, 6, "not a Unicode scalar value"},
      {"\"\"\"k\"\"\" = 1\n", 1, 1, "a multi-line string cannot be a key"},
  };
  for (const BadCase& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text << " -> " << doc.error().message();
    EXPECT_EQ(doc.error().column, c.column) << c.text << " -> " << doc.error().message();
    EXPECT_NE(doc.error().reason.find(c.reason), std::string::npos) << c.text << " -> " << doc.error().message();
    // The independent reader refuses them too.
    EXPECT_FALSE(tomlpp_parse(c.text).has_value()) << c.text;
  }
  // Nesting is bounded instead of exhausting the stack.
  auto deep = Document::parse("a = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().reason, "arrays and inline tables nested too deep");
  // One name plus 200 more makes 201 parts. Such a header asks for one table per part without
  // nesting a single bracket, so it needs a limit apart from the one for arrays and inline tables.
  std::string long_key = "k";
  for (int i = 0; i < 200; ++i) long_key += ".k";
  auto wide = Document::parse("[" + long_key + "]\n");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().reason, "key has too many parts");

  auto dup = Document::parse("a = 1\na = 2\n");
  EXPECT_EQ(dup.error().message(), "TOML parse error at line 2, column 1: duplicate key `a`");
}

struct RefusalCase {
  const char* text;
  KeyPath path;
  bool remove;
  // Compared as a whole, unlike BadCase::reason.
  const char* message;
};

TEST(ConfigWrite, PathsThroughNonTablesAreRefusedAndChangeNothing) {
  // Parts ahead of the last one must lead through real tables. An inline table is refused here
  // although get() reads through it: session.enabled can be looked up but not edited. The last
  // part itself is not bound by this, and the edit cases replace a whole table there by a value.
  // An empty path is refused as well, which leaves the key in the message blank.
  const RefusalCase cases[] = {
      {"session = { enabled = false }\n",
       {"session", "enabled"},
       false,
       "config key session.enabled: expected a nonempty path through TOML tables"},
      {"[mcp_servers.docs]\nhttp_headers = { Authorization = \"x\" }\n",
       {"mcp_servers", "docs", "http_headers", "Authorization"},
       false,
       "config key mcp_servers.docs.http_headers.Authorization: expected a nonempty path through TOML tables"},
      {"[[servers]]\nname = \"a\"\n",
       {"servers", "name"},
       false,
       "config key servers.name: expected a nonempty path through TOML tables"},
      {"[[servers]]\nname = \"a\"\n",
       {"servers", "name"},
       true,
       "config key servers.name: expected a nonempty path through TOML tables"},
      {"pat = \"x\"\n", {"pat", "file"}, false, "config key pat.file: expected a nonempty path through TOML tables"},
      {"pat = \"x\"\n", {"pat", "file"}, true, "config key pat.file: expected a nonempty path through TOML tables"},
      {"session = { enabled = false }\n",
       {"session", "enabled"},
       true,
       "config key session.enabled: expected a nonempty path through TOML tables"},
      {"a = 1\n", {}, false, "config key : expected a nonempty path through TOML tables"},
      {"a = 1\n", {}, true, "config key : expected a nonempty path through TOML tables"},
  };
  for (const RefusalCase& c : cases) {
    Document doc = parse_ok(c.text);
    auto r = c.remove ? cw::remove(doc, c.path) : cw::set(doc, c.path, true);
    ASSERT_FALSE(r.has_value()) << c.text;
    ASSERT_NE(r.error().as<cw::ConfigWriteError::InvalidPath>(), nullptr);
    EXPECT_EQ(r.error().message(), c.message);
    // The refusal has to come before a change is made; half-created parent tables would show here.
    EXPECT_EQ(doc.text(), c.text);
  }
}

TEST(ConfigWrite, SetOverloadsWriteTextsAndBooleans) {
  Document doc;
  std::string owned = "/owned";
  std::string_view borrowed = "/borrowed";
  ASSERT_TRUE(cw::set(doc, {"a"}, std::move(owned)).has_value());
  ASSERT_TRUE(cw::set(doc, {"b"}, borrowed).has_value());
  // C++ prefers the built-in conversion of a pointer to bool over a user-defined one to
  // std::string or std::string_view. If the overloads left literals to that rule, this would write
  // `c = true`.
  ASSERT_TRUE(cw::set(doc, {"c"}, "literal").has_value());  // a text, never a boolean
  ASSERT_TRUE(cw::set(doc, {"d"}, false).has_value());
  EXPECT_EQ(doc.text(), "a = \"/owned\"\nb = \"/borrowed\"\nc = \"literal\"\nd = false\n");
  EXPECT_EQ(cw::get(doc, {"c"})->as_string(), "literal");
}

TEST(ConfigWrite, TextThatIsNotUtf8IsWrittenAsValidToml) {
  Document doc;
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and `b` is one.
  ASSERT_TRUE(cw::set(doc, {"bad"},
                      std::string("a\xff"
                                  "b\xe2\x82"))
                  .has_value());
  // Bytes that cannot be decoded are replaced one by one with U+FFFD, which is EF BF BD in UTF-8:
  // one for 0xFF and two for the cut-off sequence E2 82, three in total.
  EXPECT_EQ(doc.text(),
            "bad = \"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\"\n");
  auto tbl = tomlpp_parse(doc.text());
  // toml++ refuses invalid UTF-8, as the parse error cases show, so its acceptance proves that no
  // undecodable byte was left.
  ASSERT_TRUE(tbl.has_value());
  EXPECT_TRUE(tomlpp_has(*tbl, {"bad"},
                         std::string("a\xef\xbf\xbd"
                                     "b\xef\xbf\xbd\xef\xbf\xbd")));
}

TEST(ConfigWrite, EditClosureRunsOnADocument) {
  // Returns the first failure at once, so the removal is skipped when the set fails. Nothing is
  // undone in here: if the removal failed, the new gateway_url would still be in the document.
  cw::Edit edit = [](cw::Document& doc) -> std::expected<void, cw::ConfigWriteError> {
    if (auto r = cw::set(doc, {"gateway_url"}, "https://gw"); !r) return r;
    return cw::remove(doc, {"session"});
  };
  Document doc = parse_ok("[session]\nenabled = true\n");
  ASSERT_TRUE(edit(doc).has_value());
  // The key belongs to the root and so is written above [session]; removing the table then leaves
  // that single line.
  EXPECT_EQ(doc.text(), "gateway_url = \"https://gw\"\n");
}

TEST(ConfigWrite, ErrorTexts) {
  using E = cw::ConfigWriteError;
  auto parse_error = std::make_shared<const td::ParseError>(td::ParseError{3, 7, "duplicate key `a`"});
  const std::pair<E, const char*> cases[] = {
      {E::GatewayChanged{"https://a", "https://b"},
       "gateway changed while signing trust was being established: expected https://a, configured https://b; retry "
       "against the current gateway"},
      {E::GatewayUnparseable{"nope", "bad origin"}, "configured gateway nope cannot anchor signing trust: bad origin"},
      {E::PathUnresolvable{}, "config path unresolvable on this platform"},
      {E::InvalidPath{"sync.trust"}, "config key sync.trust: expected a nonempty path through TOML tables"},
      {E::ConcurrentEdit{"/c/b.toml"}, "config /c/b.toml changed during the edit; retry with the current contents"},
      {E::Read{"/c/b.toml", "Permission denied"}, "read /c/b.toml: Permission denied"},
      {E::Malformed{"/c/b.toml", parse_error},
       "/c/b.toml is not valid TOML: TOML parse error at line 3, column 7: duplicate key `a`"},
      {E::Write{"/c/b.toml.lock", "No space left on device"}, "write /c/b.toml.lock: No space left on device"},
      {E::ForeignOwner{"/c", "root"}, "/c is owned by root, not this account; repair it as administrator"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // source_message() gives the cause without the path in front: the given text for Read, the
  // parser's whole message for Malformed, and nullopt for ConcurrentEdit, which carries no
  // underlying error.
  EXPECT_EQ(E(E::Read{"/x", "gone"}).source_message(), "gone");
  EXPECT_EQ(E(E::Malformed{"/x", parse_error}).source_message(),
            "TOML parse error at line 3, column 7: duplicate key `a`");
  EXPECT_EQ(E(E::ConcurrentEdit{"/x"}).source_message(), std::nullopt);
}

}  // namespace
