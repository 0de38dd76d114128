/*
 * Checks that skill frontmatter is rendered as YAML with the platform's own keys left out and the
 * rest kept in order. A table feeds JSON objects through yaml::from_json into the renderer and
 * compares the result byte for byte with recorded emitter output. Further tests call the pieces
 * the output depends on: the test for owned keys, the decision to quote a string, the float text
 * and the conversion from JSON. Rendering returns a result that holds either the text or an error,
 * so the tests look at its state before using the text or call value().
 */
#include <veltranquist_models/bridge/manifest/skill_frontmatter.hpp>
#include <veltranquist_models/yaml.hpp>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace fm = veltranquist_models::bridge::manifest::skill_frontmatter;
namespace yaml = veltranquist_models::yaml;

// Builds a mapping from JSON text. The text must be a JSON object, because the pointer from
// as_mapping is dereferenced without a check. The mapping is returned by value since it belongs to
// the local Value.
yaml::Mapping mapping_from_json(const std::string& text) {
  const yaml::Value value = yaml::from_json(boost::json::parse(text));
  return *value.as_mapping();
}

// One row of the table. The name also becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores. The JSON is the input and expected is the complete YAML
// text, including the final line break.
struct OracleCase {
  const char* name;
  const char* frontmatter_json;
  const char* expected;
};

// GoogleTest finds this overload by argument lookup when it prints a parameter. Without it a
// failing row would be shown as a dump of the struct's bytes.
void PrintTo(const OracleCase& c, std::ostream* out) { *out << c.name; }

// Expected texts come from libyaml's emitter driven by an independent
// implementation of the quoting rules (tests/data/frontmatter_oracle.py).
const OracleCase kOracleCases[] = {
    {"plain_strings", "{\"license\":\"MIT\",\"author\":\"Ada Lovelace\",\"version\":\"v1.2\"}",
     "license: MIT\nauthor: Ada Lovelace\nversion: v1.2\n"},
    {"boolean_lookalikes",
     "{\"a\":\"true\",\"b\":true,\"c\":\"False\",\"d\":\"TRUE\",\"e\":false,\"f\":\"yes\",\"g\":\"no\",\"h\":\"on\","
     "\"i\":\"Off\",\"j\":\"y\"}",
     "a: 'true'\nb: true\nc: 'False'\nd: 'TRUE'\ne: false\nf: yes\ng: no\nh: on\ni: Off\nj: y\n"},
    {"null_lookalikes",
     "{\"a\":\"null\",\"b\":null,\"c\":\"~\",\"d\":\"\",\"e\":\"Null\",\"f\":\"NULL\",\"g\":\"nil\",\"h\":\"none\"}",
     "a: 'null'\nb: null\nc: '~'\nd: ''\ne: 'Null'\nf: 'NULL'\ng: nil\nh: none\n"},
    {"number_lookalikes",
     "{\"a\":\"1.0\",\"b\":\"0x10\",\"c\":\"0o17\",\"d\":\"0b101\",\"e\":\"42\",\"f\":\"-7\",\"g\":\"1e5\",\"h\":\"."
     "5\",\"i\":\"+1\",\"j\":\".inf\",\"k\":\"-.inf\",\"l\":\".nan\",\"m\":\"1_000\",\"n\":\"inf\",\"o\":\"NaN\",\"p\":"
     "\"0X10\",\"q\":\"1e\",\"r\":\"12:30\",\"s\":\"5.\",\"t\":\"-0x1F\",\"u\":\"0x\",\"v\":\"1.2.3\",\"w\":\"+.inf\","
     "\"x\":\"1E+3\"}",
     "a: '1.0'\nb: '0x10'\nc: '0o17'\nd: '0b101'\ne: '42'\nf: '-7'\ng: '1e5'\nh: '.5'\ni: '+1'\nj: '.inf'\nk: "
     "'-.inf'\nl: '.nan'\nm: 1_000\nn: inf\no: NaN\np: 0X10\nq: 1e\nr: 12:30\ns: '5.'\nt: '-0x1F'\nu: 0x\nv: 1.2.3\nw: "
     "'+.inf'\nx: '1E+3'\n"},
    {"leading_zero_digits",
     "{\"zip\":\"01234\",\"neg\":\"-007\",\"plus\":\"+01\",\"zero\":\"0\",\"dec\":\"0.5\",\"mixed\":\"012.5\","
     "\"zeros\":\"00\",\"word\":\"0abc\"}",
     "zip: '01234'\nneg: '-007'\nplus: '+01'\nzero: '0'\ndec: '0.5'\nmixed: '012.5'\nzeros: '00'\nword: 0abc\n"},
    {"numbers",
     "{\"int\":42,\"neg\":-17,\"max\":18446744073709551615,\"min\":-9223372036854775808,\"float\":1.5,\"whole\":1.0,"
     "\"tiny\":1e-7,\"huge\":1e20,\"exp\":1.5e300,\"small\":0.0001,\"smaller\":0.00001,\"negzero\":-0.0,\"ten16\":1e16,"
     "\"ten15\":1e15,\"third\":0.3333333333333333,\"neg_exp\":-2.5e-10}",
     "int: 42\nneg: -17\nmax: 18446744073709551615\nmin: -9223372036854775808\nfloat: 1.5\nwhole: 1.0\ntiny: "
     "1e-7\nhuge: 1e20\nexp: 1.5e300\nsmall: 0.0001\nsmaller: 0.00001\nnegzero: -0.0\nten16: 1e16\nten15: "
     "1000000000000000.0\nthird: 0.3333333333333333\nneg_exp: -2.5e-10\n"},
    {"booleans_and_null", "{\"on\":true,\"off\":false,\"none\":null}", "on: true\noff: false\nnone: null\n"},
    {"multiline_strings",
     "{\"body\":\"line one\\nline two\\n\",\"keep\":\"a\\n\\n\",\"strip\":\"first\\nsecond\",\"indented\":\"  "
     "indented\\nnext\\n\",\"trailing_space\":\"x  \\ny\",\"only_break\":\"\\n\",\"crlf\":\"a\\r\\nb\"}",
     "body: |\n  line one\n  line two\nkeep: |+\n  a\n\nstrip: |-\n  first\n  second\nindented: |2\n    indented\n  "
     "next\ntrailing_space: \"x  \\ny\"\nonly_break: |2+\n\ncrlf: \"a\\r\\nb\"\n...\n"},
    {"multiline_key", "{\"multi\\nkey\":\"v\",\"k\":\"a\\nb\"}", "? |-\n  multi\n  key\n: v\nk: |-\n  a\n  b\n"},
    {"empty_collections", "{\"list\":[],\"map\":{},\"after\":\"x\"}", "list: []\nmap: {}\nafter: x\n"},
    {"nested_lists",
     "{\"matrix\":[[1,2],[],[3,[4,\"x\"]]],\"items\":[\"a\",\"b\"],\"maps\":[{\"a\":1,\"b\":[true]},{}]}",
     "matrix:\n- - 1\n  - 2\n- []\n- - 3\n  - - 4\n    - x\nitems:\n- a\n- b\nmaps:\n- a: 1\n  b:\n  - true\n- {}\n"},
    {"nested_mappings", "{\"meta\":{\"owner\":{\"team\":\"core\",\"ids\":[1,2]},\"empty\":{},\"list\":[]},\"z\":0}",
     "meta:\n  owner:\n    team: core\n    ids:\n    - 1\n    - 2\n  empty: {}\n  list: []\nz: 0\n"},
    {"unicode",
     "{\"greeting\":\"h\\u00e9llo "
     "w\\u00f6rld\",\"emoji\":\"\\ud83d\\ude00\",\"cjk\":\"\\u65e5\\u672c\\u8a9e\",\"key_\\u00fc\":\"\\u00df\","
     "\"nbsp\":\"a\\u00a0b\",\"line_sep\":\"a\\u2028b\",\"bom\":\"\\ufeffx\",\"bell\":\"a\\u0007b\",\"del\":"
     "\"a\\u007fb\"}",
     "greeting: h\xc3"
     "\xa9"
     "llo w\xc3"
     "\xb6"
     "rld\nemoji: \"\\U0001F600\"\ncjk: \xe6"
     "\x97"
     "\xa5"
     "\xe6"
     "\x9c"
     "\xac"
     "\xe8"
     "\xaa"
     "\x9e"
     "\nkey_\xc3"
     "\xbc"
     ": \xc3"
     "\x9f"
     "\nnbsp: a\xc2"
     "\xa0"
     "b\nline_sep: 'a\xe2"
     "\x80"
     "\xa8"
     "  b'\nbom: \"\\uFEFFx\"\nbell: \"a\\ab\"\ndel: \"a\\x7Fb\"\n"},
    {"special_characters",
     "{\"colon\":\"a: b\",\"colon_end\":\"a:\",\"hash\":\"# c\",\"inner_hash\":\"a #b\",\"dash\":\"- "
     "item\",\"star\":\"*alias\",\"amp\":\"&anchor\",\"apostrophe\":\"it\\u0027s\",\"double_quotes\":"
     "\"\\\"quoted\\\"\",\"bang\":\"!tag\",\"percent\":\"%YAML\",\"at\":\"@x\",\"backtick\":\"`x\",\"brace\":\"{a}\","
     "\"bracket\":\"[a]\",\"comma\":\"a, b\",\"url\":\"https://example.com/a?b=c#d\",\"lead_space\":\" "
     "x\",\"trail_space\":\"x \",\"tab\":\"a\\tb\",\"cr\":\"a\\rb\",\"question\":\"? "
     "x\",\"pipe\":\"|\",\"gt\":\">\",\"doc_start\":\"---\",\"doc_end\":\"...\",\"backslash\":\"C:\\\\path\"}",
     "colon: 'a: b'\ncolon_end: 'a:'\nhash: '# c'\ninner_hash: 'a #b'\ndash: '- item'\nstar: '*alias'\namp: "
     "'&anchor'\napostrophe: it's\ndouble_quotes: '\"quoted\"'\nbang: '!tag'\npercent: '%YAML'\nat: '@x'\nbacktick: "
     "'`x'\nbrace: '{a}'\nbracket: '[a]'\ncomma: a, b\nurl: https://example.com/a?b=c#d\nlead_space: ' "
     "x'\ntrail_space: 'x '\ntab: \"a\\tb\"\ncr: \"a\\rb\"\nquestion: '? x'\npipe: '|'\ngt: '>'\ndoc_start: "
     "'---'\ndoc_end: '...'\nbackslash: C:\\path\n"},
    {"long_string_not_folded",
     "{\"long\": \"word word word word word word word word word word word word word word word word word word word word "
     "word word word word word word word word word word word word word word word word word word word word word word "
     "word word word word word word word word word word word word word word word word word word\", \"url\": "
     "\"https://example.com/"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}",
     "long: word word word word word word word word word word word word word word word word word word word word word "
     "word word word word word word word word word word word word word word word word word word word word word word "
     "word word word word word word word word word word word word word word word word word\nurl: "
     "https://example.com/"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
    {"long_key",
     "{\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkk\": \"v\"}",
     "? "
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkk\n: v\n"},
    {"platform_keys_dropped_order_kept",
     "{\"name\":\"x\",\"zeta\":1,\"description\":\"d\",\"alpha\":2,\"Name\":\"kept\",\"title\":\"t\",\"tags\":[\"a\"],"
     "\"category\":\"c\",\"display_category\":\"dc\",\"hosts\":[\"h\"],\"license\":\"MIT\",\"DESCRIPTION\":\"up\"}",
     "zeta: 1\nalpha: 2\nName: kept\nlicense: MIT\nDESCRIPTION: up\n"},
    {"keys_that_look_like_values", "{\"true\":1,\"null\":2,\"123\":3,\"yes\":4,\"\":5,\"0123\":6,\"1.5\":7}",
     "'true': 1\n'null': 2\n'123': 3\nyes: 4\n'': 5\n'0123': 6\n'1.5': 7\n"},
    {"keep_chomping_last", "{\"a\":1,\"tail\":\"text\\n\\n\"}", "a: 1\ntail: |+\n  text\n\n...\n"},
};

class RenderMatchesOracle : public ::testing::TestWithParam<OracleCase> {};

// Multi-line strings become block scalars whose sign keeps the trailing breaks exact:
// "first\nsecond" uses |-, "line one\nline two\n" uses | and "a\n\n" uses |+. Text that starts
// with a space needs an indentation number, as in |2. Strings with a tab, a carriage return or a
// space before a break fall back to double quotes, since the other styles would not keep them
// readable.
TEST_P(RenderMatchesOracle, ByteForByte) {
  const OracleCase& c = GetParam();
  // The argument is an optional mapping here, while other tests pass a pointer to a mapping; both
  // forms reach the same rendering rules.
  const std::optional<yaml::Mapping> frontmatter = mapping_from_json(c.frontmatter_json);
  auto rendered = fm::render_passthrough_frontmatter(frontmatter);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  // The comparison covers whole texts, so quoting, indentation and key order all count. For
  // {"a":1,"tail":"text\n\n"} the result is "a: 1", then "tail: |+" with its indented text and the
  // kept blank line, then "..." to end the document after the open-ended scalar. Keys that are
  // very long or hold a line break use the explicit "? " form with the value on a line starting
  // with ": ".
  EXPECT_EQ(*rendered, c.expected);
}

// The generator turns the row's name into the test suffix, so a single row can be picked with a
// filter instead of an index.
INSTANTIATE_TEST_SUITE_P(Table, RenderMatchesOracle, ::testing::ValuesIn(kOracleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderPassthroughFrontmatter, AbsentEmptyOrOnlyPlatformKeysRenderNothing) {
  // An absent mapping, a null pointer and an empty mapping all give an empty text, not "{}" or
  // "null". The value() call would throw on an error, so a failed render also fails the test.
  EXPECT_EQ(fm::render_passthrough_frontmatter(std::optional<yaml::Mapping>{}).value(), "");
  EXPECT_EQ(fm::render_passthrough_frontmatter(nullptr).value(), "");
  EXPECT_EQ(fm::render_passthrough_frontmatter(std::optional(yaml::Mapping{})).value(), "");
  // Here the mapping has entries, but all seven keys belong to the platform. Nothing is left after
  // filtering, and the result must again be empty rather than an empty collection.
  const std::optional owned = mapping_from_json(R"({"name":"n","description":"d","title":"t","tags":[],"category":"c",)"
                                                R"("display_category":"x","hosts":["claude-code"]})");
  EXPECT_EQ(fm::render_passthrough_frontmatter(owned).value(), "");
}

TEST(RenderPassthroughFrontmatter, LeavesItsInputUntouched) {
  const std::optional input = mapping_from_json(R"({"name":"n","license":"MIT"})");
  // A full copy is taken before the call, because comparing the input with itself afterwards could
  // not show that the name key had been removed from it.
  const yaml::Mapping before = *input;
  EXPECT_EQ(fm::render_passthrough_frontmatter(input).value(), "license: MIT\n");
  EXPECT_EQ(*input, before);
}

TEST(RenderPassthroughFrontmatter, NonStringKeysAreNeverPlatformOwned) {
  // The mapping is built by hand because JSON objects can only have string keys.
  yaml::Mapping map;
  map.push_back(yaml::Value(true), yaml::Value("b"));
  map.push_back(yaml::Value(7), yaml::Value(nullptr));
  map.push_back(yaml::Value("name"), yaml::Value("dropped"));
  // A sequence that contains "name" is not the string "name", so the entry stays and is written as
  // "? - name" with the value on the next line. Of the four entries the plain "name" string alone
  // is dropped.
  yaml::Sequence key{yaml::Value("name")};
  map.push_back(yaml::Value(key), yaml::Value(1));
  EXPECT_EQ(fm::render_passthrough_frontmatter(&map).value(), "true: b\n7: null\n? - name\n: 1\n");
}

TEST(RenderPassthroughFrontmatter, InvalidUtf8IsAWriterError) {
  yaml::Mapping map;
  // These two bytes can occur nowhere in valid UTF-8. The failure must come back as an error in
  // the result and not as an exception or as damaged output; its wording is left open, as long as
  // it is not empty.
  map.push_back(yaml::Value("license"), yaml::Value(std::string("\xff\xfe")));
  auto rendered = fm::render_passthrough_frontmatter(&map);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_FALSE(rendered.error().message().empty());
}

TEST(IsPlatformOwnedSkillKey, ExactCaseSensitiveStringsOnly) {
  struct Case {
    yaml::Value key;
    bool owned;
  };
  // The match is exact: no case folding, no trimming and no swapping of a hyphen for an
  // underscore. Values of other kinds are never owned, including a sequence that holds an owned
  // name.
  const Case cases[] = {
      {yaml::Value("name"), true},
      {yaml::Value("title"), true},
      {yaml::Value("description"), true},
      {yaml::Value("tags"), true},
      {yaml::Value("category"), true},
      {yaml::Value("display_category"), true},
      {yaml::Value("hosts"), true},
      {yaml::Value("Name"), false},
      {yaml::Value(" name"), false},
      {yaml::Value("license"), false},
      {yaml::Value("display-category"), false},
      {yaml::Value(""), false},
      {yaml::Value(nullptr), false},
      {yaml::Value(true), false},
      {yaml::Value(1), false},
      {yaml::Value(yaml::Sequence{yaml::Value("name")}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fm::is_platform_owned_skill_key(c.key), c.owned)
        << (c.key.as_string() ? *c.key.as_string() : std::string("(not a string)"));
  }
}

TEST(YamlQuoting, StringsThatReadBackAsOtherKinds) {
  struct Case {
    const char* text;
    bool quoted;
  };
  // A string needs quotes when its plain form would be read as null, a boolean or a number. Case
  // matters: NULL and False are quoted, nULL and tRUE are not, and yes stays plain. The prefixes
  // 0x, 0o and 0b work in lower case and need valid digits, so 0o7 is quoted but 0o8 and 0X1F are
  // not. Digits with leading zeros, such as 0123, are quoted too, while 1_000, 12:30 and dates
  // stay plain.
  const Case cases[] = {
      {"", true},
      {"~", true},
      {"null", true},
      {"NULL", true},
      {"nULL", false},
      {"true", true},
      {"False", true},
      {"tRUE", false},
      {"yes", false},
      {"0", true},
      {"-0", true},
      {"+12", true},
      {"0123", true},
      {"-0123", true},
      {"0x1F", true},
      {"0X1F", false},
      {"0o7", true},
      {"0o8", false},
      {"0b10", true},
      {"0b12", false},
      {"+0x10", true},
      {"-0b1", true},
      {"0x+1", false},
      {"+-1", false},
      {"1.5", true},
      {".5", true},
      {"5.", true},
      {".", false},
      {"1e3", true},
      {"1e", false},
      {"1e+3", true},
      {"-1.5E-3", true},
      {"1e999", false},
      {".inf", true},
      {"-.Inf", true},
      {"+.INF", true},
      {".nan", true},
      {"+.nan", false},
      {"inf", false},
      {"nan", false},
      {"1_000", false},
      {"1.2.3", false},
      {"12:30", false},
      {"2026-01-01", false},
      {"340282366920938463463374607431768211455", true},
      {"0xffffffffffffffffffffffffffffffff", true},
      {"0x100000000000000000000000000000000", false},
      {"-0x80000000000000000000000000000000", true},
      {"-0x80000000000000000000000000000001", false},
  };
  // The last rows mark the limits of 128-bit integers. Hex numbers count up to 2^128-1 and down to
  // -2^127; one step further in either direction is no longer a number, so the string may stay
  // plain. In the same way 1e999 overflows a double and needs no quotes.
  for (const Case& c : cases) {
    EXPECT_EQ(yaml::needs_quotes_as_string(c.text), c.quoted) << '"' << c.text << '"';
  }
}

TEST(YamlFloats, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers get ".0" so that they read back as floats. Positional digits are used from
  // 0.00001 up to values below 1e16, and exponent form outside that range: 1e15 gives
  // 1000000000000000.0 and 1e16 stays 1e16, while 0.000001 turns into 1e-6.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e16, "1.2345e16"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::nan(""), ".nan"},
  };
  // Comparing texts rather than numbers lets the table tell -0.0 from 0.0 and include NaN, which
  // is not equal to itself.
  for (const Case& c : cases) EXPECT_EQ(yaml::format_float(c.value), c.text);
}

TEST(YamlFromJson, KeepsNumberKindsAndObjectOrder) {
  // The keys are out of alphabetical order on purpose, so a conversion that sorted them would fail
  // the entry checks below.
  const yaml::Value v = yaml::from_json(boost::json::parse(R"({"b":1,"a":-1,"c":1.0,"d":[null,true]})"));
  const yaml::Mapping& map = *v.as_mapping();
  // The size is asserted first because the next lines index into the entries.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(*map.entries()[0].key.as_string(), "b");
  EXPECT_EQ(*map.entries()[1].key.as_string(), "a");
  // 1.0 must come out as "1.0" and not "1", which shows that the float kind survived the
  // conversion. List items are written at the same indentation as their key.
  EXPECT_EQ(yaml::write_block(v).value(), "b: 1\na: -1\nc: 1.0\nd:\n- null\n- true\n");
}

}  // namespace
