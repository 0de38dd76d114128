// The layout-preserving YAML editor: each edit changes only the bytes of the
// node it touches; every other node keeps its text, tag, comments and style.
#include <veltranquist_models/yaml_doc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace yaml = veltranquist_models::yaml;
namespace yd = veltranquist_models::yaml_doc;
using yd::Document;
using yd::KeyPath;

using Edit = std::function<bool(Document&)>;

// The path and value are captured by copy, as the edit is stored in a table row and runs long
// after the arguments are gone. The result shrinks to a bool and the error text is dropped, so a
// row can only tell an accepted edit from a refused one.
Edit set(KeyPath path, yaml::Value value) {
  return [=](Document& d) { return d.set(path, value).has_value(); };
}
// Takes YAML text instead of a value, so the spelling goes in as given: "'mine'" keeps its quotes
// and "!!str 0755" its tag. An empty source is accepted too and leaves the key without a value.
Edit set_source(KeyPath path, std::string source) {
  return [=](Document& d) { return d.set_source(path, source).has_value(); };
}
// With prune, a mapping that loses its last key goes as well, and so on upwards; without it the
// emptied mapping stays as {}. Removing a key that isn't there still counts as success and leaves
// the text alone.
Edit remove(KeyPath path, bool prune = true) {
  return [=](Document& d) { return d.remove(path, prune).has_value(); };
}
Edit append(KeyPath path, yaml::Value value) {
  return [=](Document& d) { return d.append(path, value).has_value(); };
}
// The index counts from zero: 1 in a list of /a, /b and /c takes out /b.
Edit remove_item(KeyPath path, std::size_t index) {
  return [=](Document& d) { return d.remove_item(path, index).has_value(); };
}

// The order of the two calls shows in the expected texts, which have url before transport. The URL
// also makes the style visible: plain in a block mapping, quoted in a flow mapping.
yaml::Value server(std::string url) {
  yaml::Mapping m;
  m.set("url", yaml::Value(std::move(url)));
  m.set("transport", yaml::Value("streamable"));
  return yaml::Value(std::move(m));
}

// Scalars that a re-emitting writer changes: timestamps, base-60, YAML 1.1
// booleans, octal, hexadecimal, null, a float's trailing zero, flow style.
const std::string kScalars =
    "# the user's own settings\n"
    "when: 2024-01-02   # a date\n"
    "stamp: 2001-12-14t21:59:43.10-05:00\n"
    "duration: 1:30\n"
    "flag: yes\n"
    "mode: 0755\n"
    "mask: 0x1F\n"
    "nothing: ~\n"
    "version: 1.10\n"
    "list: [a, 'b', \"c\"]\n"
    "tagged: !!str 5\n"
    "text: |\n"
    "  line one\n"
    "  line two\n"
    "\n";

// One row of the table. As an empty `expected` stands for a refusal, an edit that rightly ends in
// an empty text can't be written as a row. The name also becomes the test's name, so it has to
// stay unique once its punctuation is replaced.
struct Case {
  const char* name;
  std::string input;
  Edit edit;
  std::string expected;  // empty: the edit is refused and the text stays
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Holds no state: each row parses its own document, so rows can run alone or in any order.
class Edits : public ::testing::TestWithParam<Case> {};

// Checks an edit twice: byte for byte against the expected text, then by reading that text afresh
// and comparing it with the value the document holds.
TEST_P(Edits, ChangeOnlyTheEditedNode) {
  const Case& c = GetParam();
  auto doc = Document::parse(c.input);
  ASSERT_TRUE(doc) << doc.error().message();
  const bool ok = c.edit(*doc);
  // A refused edit must leave no trace. Setting base.x while ref is an alias of base, for example,
  // would change ref too, so the call fails and the text has to equal the input.
  if (c.expected.empty()) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(doc->text(), c.input);
    return;
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(doc->text(), c.expected);
  // The byte comparison says nothing about value(). Reading the text again catches an edit that
  // got the text right but left the document's own value behind.
  auto again = yaml::parse(doc->text());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, doc->value());
}

// Some rows pin down rules that are easy to break. Setting a value equal to the present one leaves
// the text alone, quotes included. Removing mcp_servers.foo.url empties foo and then mcp_servers,
// so both disappear and only a and z remain. A text without a final line break doesn't gain one:
// "a: 1" becomes "a: 1\nb: 2". New lines take the file's own \r\n, and a new list item copies the
// indent and the gap after the dash of the items before it.
INSTANTIATE_TEST_SUITE_P(
    Table, Edits,
    ::testing::Values(
        Case{"new key after every kind of scalar", kScalars,
             set({"mcp_servers", "foo", "url"}, yaml::Value("http://127.0.0.1:1/mcp/foo")),
             kScalars + "mcp_servers:\n  foo:\n    url: http://127.0.0.1:1/mcp/foo\n"},
        Case{"new mapping value in block style", kScalars, set({"mcp_servers", "foo"}, server("http://h:1/m")),
             kScalars + "mcp_servers:\n  foo:\n    url: http://h:1/m\n    transport: streamable\n"},
        Case{"new key in a block mapping, before a comment that follows it",
             "mcp_servers:\n  mine:\n    command: x   # keep\n# about skills\nskills: {}\n",
             set({"mcp_servers", "foo"}, server("http://h:1/m")),
             "mcp_servers:\n  mine:\n    command: x   # keep\n  foo:\n    url: http://h:1/m\n"
             "    transport: streamable\n# about skills\nskills: {}\n"},
        Case{"new key in a flow mapping", "mcp_servers: {mine: {command: x}}  # flow\n",
             set({"mcp_servers", "foo"}, server("http://h:1/m")),
             "mcp_servers: {mine: {command: x}, foo: {url: \"http://h:1/m\", transport: streamable}}  # flow\n"},
        Case{"new key in an empty flow mapping", "a: 1\nmcp_servers: {}\n",
             set({"mcp_servers", "k", "url"}, yaml::Value("u")), "a: 1\nmcp_servers: {k: {url: u}}\n"},
        Case{"scalar replaced in place, its comment kept", "model:\n  provider: mine   # my own\n  default: m\n",
             set({"model", "provider"}, yaml::Value("veltranquist-gateway")),
             "model:\n  provider: veltranquist-gateway   # my own\n  default: m\n"},
        Case{"an equal value keeps its spelling", "model:\n  provider: 'veltranquist-gateway'\n",
             set({"model", "provider"}, yaml::Value("veltranquist-gateway")),
             "model:\n  provider: 'veltranquist-gateway'\n"},
        Case{"strings other readers misread are quoted", "a: 1\n", set({"b"}, yaml::Value("yes")),
             "a: 1\nb: \"yes\"\n"},
        Case{"an empty value filled", "model:\n  default:\n  other: 1\n", set({"model", "default"}, yaml::Value("m")),
             "model:\n  default: m\n  other: 1\n"},
        Case{"scalar replaced by a mapping", "skills: text  # odd\nz: 1\n",
             set({"skills"}, yaml::Value(yaml::Mapping{})), "skills: {}  # odd\nz: 1\n"},
        Case{"scalar replaced by a block sequence", "skills:\n  external_dirs: none\nz: 1\n",
             set({"skills", "external_dirs"}, yaml::Value(yaml::Sequence{yaml::Value("/s")})),
             "skills:\n  external_dirs:\n  - /s\nz: 1\n"},
        Case{"block mapping replaced by a scalar, the next key kept", "model:\n  a: 1\n  b: 2\nnext: x\n",
             set({"model"}, yaml::Value("m")), "model: m\nnext: x\n"},
        Case{"a literal block before the insertion point", "text: |\n  a\n\n  b\n", set({"k"}, yaml::Value("v")),
             "text: |\n  a\n\n  b\nk: v\n"},
        Case{"no line break at the end stays so", "a: 1", set({"b"}, yaml::Value(2)), "a: 1\nb: 2"},
        Case{"nor after a removal", "a: 1\nb: 2", remove({"b"}), "a: 1"},
        Case{"line endings follow the file", "a: 1\r\nb:\r\n  c: 2\r\n", set({"b", "d"}, yaml::Value("e")),
             "a: 1\r\nb:\r\n  c: 2\r\n  d: e\r\n"},
        Case{"a comment without a line break", "# nothing yet", set({"a"}, yaml::Value("b")), "# nothing yet\na: b"},
        Case{"a text of comments only gets its first key", "# nothing yet\n", set({"a", "b"}, yaml::Value("c")),
             "# nothing yet\na:\n  b: c\n"},
        Case{"the empty text", "", set({"a"}, yaml::Value("b")), "a: b\n"},
        Case{"a key under a mapping in a sequence item", "list:\n- a: 1\n  b: 2\n", set({"z"}, yaml::Value("w")),
             "list:\n- a: 1\n  b: 2\nz: w\n"},
        Case{"a scalar on the way is refused", "mcp_servers: text\n", set({"mcp_servers", "k"}, yaml::Value("v")), ""},
        Case{"an anchored node shared by an alias is refused", "base: &b {x: 1}\nref: *b\n",
             set({"base", "x"}, yaml::Value(2)), ""},
        Case{"an alias on the way is refused", "base: &b {x: 1}\nref: *b\n", set({"ref", "x"}, yaml::Value(2)), ""},
        Case{"source text restored as it was", "model:\n  provider: veltranquist-gateway   # c\n",
             set_source({"model", "provider"}, "'mine'"), "model:\n  provider: 'mine'   # c\n"},
        Case{"source text of a new key", "model:\n  other: 1\n", set_source({"model", "default"}, "!!str 0755"),
             "model:\n  other: 1\n  default: !!str 0755\n"},
        Case{"an empty value restored as it was", "model:\n  default: m1  # c\n", set_source({"model", "default"}, ""),
             "model:\n  default:  # c\n"},
        Case{"block entry removed with its lines, comments around kept",
             "mcp_servers:\n  # mine first\n  mine: {command: x}\n  foo:\n    url: u\n    transport: streamable\n"
             "  # after\nz: 1\n",
             remove({"mcp_servers", "foo"}), "mcp_servers:\n  # mine first\n  mine: {command: x}\n  # after\nz: 1\n"},
        Case{"the last key of a mapping takes the mapping with it", "a: 1\nmcp_servers:\n  foo:\n    url: u\nz: 2\n",
             remove({"mcp_servers", "foo", "url"}), "a: 1\nz: 2\n"},
        Case{"without pruning the mapping stays as {}", "model:\n  provider: p\nz: 2\n",
             remove({"model", "provider"}, false), "model: {}\nz: 2\n"},
        Case{"flow entries removed first, middle and last", "m: {a: 1, b: 2, c: 3}\n", remove({"m", "b"}),
             "m: {a: 1, c: 3}\n"},
        Case{"flow entry removed at the front", "m: {a: 1, b: 2}\n", remove({"m", "a"}), "m: {b: 2}\n"},
        Case{"a missing key removes nothing", "m: {a: 1}\n", remove({"m", "x", "y"}), "m: {a: 1}\n"},
        Case{"the root's only key", "# head\nskills:\n  x: 1\n# tail\n", remove({"skills"}), "# head\n# tail\n"},
        Case{"append to an indentless sequence", "skills:\n  external_dirs:\n  - /opt/skills   # mine\nz: 1\n",
             append({"skills", "external_dirs"}, yaml::Value("/h/skills")),
             "skills:\n  external_dirs:\n  - /opt/skills   # mine\n  - /h/skills\nz: 1\n"},
        Case{"append to an indented sequence", "dirs:\n    -   /a\n", append({"dirs"}, yaml::Value("/b")),
             "dirs:\n    -   /a\n    -   /b\n"},
        Case{"append to a flow sequence", "dirs: [/a, /b]  # two\n", append({"dirs"}, yaml::Value("/c")),
             "dirs: [/a, /b, /c]  # two\n"},
        Case{"append to an empty flow sequence", "dirs: []\n", append({"dirs"}, yaml::Value("/c")), "dirs: [/c]\n"},
        Case{"block item removed", "dirs:\n- /a\n- /b   # b\n- /c\n", remove_item({"dirs"}, 1), "dirs:\n- /a\n- /c\n"},
        Case{"flow item removed", "dirs: [/a, /b, /c]\n", remove_item({"dirs"}, 2), "dirs: [/a, /b]\n"},
        Case{"the only block item leaves []", "dirs:\n- /a\nz: 1\n", remove_item({"dirs"}, 0), "dirs: []\nz: 1\n"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here and wants each name once, so
      // "nor after a removal" becomes nor_after_a_removal. Two rows that differ only in
      // punctuation would collide.
      std::string name;
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // hold.
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(YamlDoc, ReadsAndRefusesAsTheReaderDoes) {
  // A repeated key, an unclosed flow sequence and a second document each make the parse fail, so
  // no edit ever starts from such a text.
  EXPECT_FALSE(Document::parse("a: 1\na: 2\n"));
  EXPECT_FALSE(Document::parse("a: [1\n"));
  EXPECT_FALSE(Document::parse("a: 1\n---\nb: 2\n"));
  // A text with only comments is valid but has no root node; the table above shows that a first
  // key can still be set in it.
  auto empty = Document::parse("# only a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_root());
  // The byte order mark and the accented letters make byte and character positions differ: the
  // value of name is 3 characters but 5 bytes. An edit that mixed the two up would cut the text in
  // the wrong place.
  auto doc = Document::parse("\xEF\xBB\xBFname: \xC3\xA9t\xC3\xA9  # caf\xC3\xA9\nmode: 0755\n");
  ASSERT_TRUE(doc);
  // A leading zero means octal: 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(*doc->find({"mode"}), yaml::Value(493));
  ASSERT_TRUE(doc->set({"k"}, yaml::Value("v")));
  EXPECT_EQ(doc->text(), "\xEF\xBB\xBFname: \xC3\xA9t\xC3\xA9  # caf\xC3\xA9\nmode: 0755\nk: v\n");
  // A second edit on the same document, ahead of the first one, shows that positions still fit the
  // text after it has changed.
  ASSERT_TRUE(doc->set({"name"}, yaml::Value("x")));
  EXPECT_EQ(doc->text(), "\xEF\xBB\xBFname: x  # caf\xC3\xA9\nmode: 0755\nk: v\n");
}

TEST(YamlDoc, SourceIsTheNodesOwnText) {
  auto doc = Document::parse("a: !!str 5   # c\nb: {x: 1}\nc:\nd:\n  e: 1\n  f: [2]\n");
  ASSERT_TRUE(doc);
  // The tag belongs to the node's text; the spaces and the comment after it don't.
  EXPECT_EQ(doc->source({"a"}), "!!str 5");
  EXPECT_EQ(doc->source({"b"}), "{x: 1}");
  // A key without a value gives an empty string, while a missing key gives nullopt. Callers that
  // save a source to put it back later need that difference.
  EXPECT_EQ(doc->source({"c"}), "");
  // A block collection's text starts with the indent of its first line, so that its lines stay
  // aligned with each other, and leaves out the last line break.
  EXPECT_EQ(doc->source({"d"}), "  e: 1\n  f: [2]");
  EXPECT_EQ(doc->source({"missing"}), std::nullopt);
  // A block collection's source reads back as the same value where it is put.
  ASSERT_TRUE(doc->set_source({"g"}, *doc->source({"d"})));
  EXPECT_EQ(*doc->find({"g"}), *doc->find({"d"}));
}

TEST(YamlDoc, FormatsStringsEveryReaderReadsTheSame) {
  // The same string may need quotes in one context only, so each row has the block form and the
  // flow form.
  struct Row {
    const char* text;
    const char* block;
    const char* flow;
  };
  // Plain "on" and "y" could be read as booleans, 2024-01-02 as a date, 1:30 as the base-60 number
  // 90 and "end:" as a key. The URL is quoted only in flow style. The control character has to
  // come out as an escape.
  const Row rows[] = {
      {"veltranquist-gateway", "veltranquist-gateway", "veltranquist-gateway"},
      {"http://127.0.0.1:48219/mcp/a", "http://127.0.0.1:48219/mcp/a", "\"http://127.0.0.1:48219/mcp/a\""},
      {"Bearer abc", "\"Bearer abc\"", "\"Bearer abc\""},
      {"on", "\"on\"", "\"on\""},
      {"y", "\"y\"", "\"y\""},
      {"2024-01-02", "\"2024-01-02\"", "\"2024-01-02\""},
      {"1:30", "\"1:30\"", "\"1:30\""},
      {"", "\"\"", "\"\""},
      {"a\"b\\\n\x01", "\"a\\\"b\\\\\\n\\u0001\"", "\"a\\\"b\\\\\\n\\u0001\""},
      {"end:", "\"end:\"", "\"end:\""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(yd::format_scalar(yaml::Value(r.text), false), r.block) << r.text;
    EXPECT_EQ(yd::format_scalar(yaml::Value(r.text), true), r.flow) << r.text;
    // The block form is the one read back, since the text after "k: " stands in a block mapping.
    // It has to give the original string and not another type.
    auto back = yaml::parse(std::string("k: ") + r.block);
    ASSERT_TRUE(back) << r.block;
    EXPECT_EQ(*back->as_mapping()->find("k"), yaml::Value(r.text));
  }
}

}  // namespace
