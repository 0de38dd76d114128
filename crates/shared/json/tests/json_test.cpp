/*
 * Pins down what the JSON library reads, writes and refuses, mostly by exact text and full error
 * messages. Small declared types at the top cover the field kinds: required, optional, defaulted,
 * extras and strict. The tests read text into them or into raw values, write them back and
 * compare; the last one walks the parsed document's nodes directly.
 */
#include <gtest/gtest.h>

#include <veltranquist_json/document.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace t {

enum class Color { Red, DarkBlue };
// P is the item type's alias inside the macro. Naming it lets make_enum deduce its argument types,
// which bare braces would not.
VQ_JSON_ENUM(Color, P{Color::Red, "red"}, P{Color::DarkBlue, "dark-blue"})

struct Inner {
  std::int32_t n = 0;
  bool operator==(const Inner&) const = default;
};
VQ_JSON_RECORD(Inner, req("n", &Inner::n))

struct Outer {
  std::string id;
  std::optional<std::string> name;
  std::vector<Inner> items;
  // True rather than bool's zero value, so a test can tell a kept default from a cleared field.
  bool enabled = true;
  Color color = Color::Red;
  std::map<std::string, std::int64_t> counts;
  std::optional<boost::json::value> extra;
};
// The order here is behavior: it sets the positions when reading from an array, the order of the
// output and the first missing field reported. Adding a field also changes the "7 elements"
// message below.
VQ_JSON_RECORD(Outer, req("id", &Outer::id), opt("name", &Outer::name), def("items", &Outer::items),
               def("enabled", &Outer::enabled), def("color", &Outer::color), def("counts", &Outer::counts),
               opt("extra", &Outer::extra))

struct Strict {
  std::string a;
};
VQ_JSON_RECORD_STRICT(Strict, req("a", &Strict::a))

struct KeepsExtras {
  std::string a;
  boost::json::object rest;
};
// The extras field has no key of its own; it receives the members that match no other field.
VQ_JSON_RECORD(KeepsExtras, req("a", &KeepsExtras::a), extras(&KeepsExtras::rest))

}  // namespace t

namespace vj = veltranquist_json;

TEST(JsonRecord, ReadsDefaultsAndOptionals) {
  // The unknown member holds nested containers, so skipping it must pass over a whole subtree.
  auto r = vj::from_str<t::Outer>(R"({"id":"x","unknown":{"deep":[1,2,{"z":null}]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "x");
  EXPECT_FALSE(r->name);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->color, t::Color::Red);
  EXPECT_TRUE(r->items.empty());
}

TEST(JsonRecord, ReadingRulesTable) {
  struct Case {
    const char* text;
    const char* error;  // full message; empty means success
  };
  // Columns count from 1 and point at the last byte of the offending token: in {"id":5} the 5 is
  // column 7, and a repeated "id" key spans columns 11 to 14, hence 14. A missing field is
  // reported at the closing brace. In the three-line case the second id also has the wrong type,
  // yet the duplicate is reported, because that check comes before the value is read. Short arrays
  // pass when the fields left over are not required.
  const Case cases[] = {
      {R"({"id":"x"})", ""},
      {R"(["x", "n", [{"n":1}], false])", ""},
      {R"(["x"])", ""},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"x","id":"x"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"x","name":null})", ""},
      {R"({"id":"x","items":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":"x","enabled":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"({"id":"x","color":"Red"})", "unknown variant `Red`, expected `red` or `dark-blue` at line 1 column 23"},
      {R"({"id":"x","color":{"dark-blue":null}})", ""},
      {R"({"id":"x","items":[{"n":1.5}]})", "invalid type: floating point `1.5`, expected i32 at line 1 column 27"},
      {R"({"id":"x","items":[{"n":3000000000}]})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 34"},
      {R"({"id":"x"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"x"}   )", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\n\"x\",\n\"id\":1}", "duplicate field `id` at line 3 column 4"},
      {R"([])", "invalid length 0, expected struct Outer with 7 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<t::Outer>(c.text);
    if (std::string(c.error).empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.text << " -> " << r.error().message();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, StrictAndExtras) {
  auto s = vj::from_str<t::Strict>(R"({"a":"1","b":2})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "unknown field `b`, expected `a`");

  auto e = vj::from_str<t::KeepsExtras>(R"({"z":1,"a":"v","y":[true]})");
  ASSERT_TRUE(e);
  // The input had z before a. Declared fields come out in declaration order, so a leads, and the
  // extras follow in the order they were read.
  EXPECT_EQ(vj::to_string(*e), R"({"a":"v","z":1,"y":[true]})");
}

TEST(JsonRecord, DepthLimit) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 128 nested arrays parse and 129 do not.
  EXPECT_TRUE(vj::parse_raw(nest(128)));
  auto deep = vj::parse_raw(nest(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
}

TEST(JsonRecord, MapsLaterDuplicateWins) {
  // Unlike a record's own fields, where a repeated key is an error, keys of a map member may
  // repeat.
  auto r = vj::from_str<t::Outer>(R"({"id":"x","counts":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->counts.at("b"), 3);
  // Ordered maps write in ascending key order.
  EXPECT_EQ(vj::to_string(r->counts), R"({"a":2,"b":3})");
  auto raw = vj::parse_raw(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(raw);
  // The raw object keeps b in front, where it first stood, while the std::map above sorts it after
  // a.
  EXPECT_EQ(vj::raw_to_string(*raw), R"({"b":3,"a":2})");
}

TEST(JsonWrite, PrettyMatchesUsualLayout) {
  t::Outer o;
  o.id = "x";
  o.items = {{1}, {2}};
  // Boost reads a list made up of pairs that start with a string as an object, so this is
  // {"e":[],"o":{}}.
  o.extra = boost::json::value{{"e", boost::json::array{}}, {"o", boost::json::object{}}};
  // The unset name is left out, but the empty counts still appears as {}, since a defaulted field
  // is written unless a skip rule is set.
  EXPECT_EQ(vj::to_string_pretty(o),
            "{\n  \"id\": \"x\",\n  \"items\": [\n    {\n      \"n\": 1\n    },\n    {\n      \"n\": 2\n    }\n  ],\n"
            "  \"enabled\": true,\n  \"color\": \"red\",\n  \"counts\": {},\n  \"extra\": {\n    \"e\": [],\n    "
            "\"o\": {}\n  }\n}");
  EXPECT_EQ(vj::to_string(o),
            R"({"id":"x","items":[{"n":1},{"n":2}],"enabled":true,"color":"red","counts":{},"extra":{"e":[],"o":{}}})");
}

TEST(JsonWrite, FloatsAndStrings) {
  struct Case {
    double d;
    const char* text;
  };
  // Both edges of the plain layout are covered: 1e15 is written out and 1e16 is not; 0.00001 is
  // written out and 1.0000001e-6 is not.
  const Case cases[] = {{2.0, "2.0"},
                        {0.1, "0.1"},
                        {1e21, "1e21"},
                        {1.5e-7, "1.5e-7"},
                        {123456.0, "123456.0"},
                        {-0.5, "-0.5"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},
                        {0.0001, "0.0001"},
                        {0.00001, "0.00001"},
                        {1.0000001e-6, "1.0000001e-6"}};
  for (const auto& c : cases) EXPECT_EQ(vj::format_double(c.d), c.text) << c.d;
  // The slash ends the \x01 escape, which would otherwise take in any hex digits after it. It also
  // shows that slashes and non-ASCII characters are not escaped.
  EXPECT_EQ(vj::to_string(std::string("a\"b\\c\n\x01/é")), "\"a\\\"b\\\\c\\n\\u0001/é\"");
  // Integers and floats stay apart through a round trip.
  auto raw = vj::parse_raw(R"([1,1.0,-1,18446744073709551615,0.30000000000000004])");
  ASSERT_TRUE(raw);
  // The fourth number is the largest uint64, which neither int64 nor double can hold exactly; the
  // last needs all 17 digits to read back the same.
  EXPECT_EQ(vj::raw_to_string(*raw), R"([1,1.0,-1,18446744073709551615,0.30000000000000004])");
}

// JSON text is UTF-8: characters pass as they are, and a byte that belongs to
// no character is written as U+FFFD, so what is written can always be read
// back (a raw value is built by reading the record's text).
TEST(JsonWrite, BytesThatAreNoCharacterBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement is expected per bad byte, not per bad sequence. The literal holding FF is
  // split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80", fffd},                                   // a lone continuation byte
      {"\xC0\xAF", fffd + fffd},                        // an overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xE2\x82", "x" + fffd + fffd},                 // cut off at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vj::to_string(c.in), "\"" + c.out + "\"") << testing::PrintToString(c.in);
    // The same text serves as key and value, so both ways of writing a string are checked.
    std::map<std::string, std::string> keyed{{c.in, c.in}};
    const auto back = vj::from_str<std::map<std::string, std::string>>(vj::to_string(keyed));
    ASSERT_TRUE(back) << testing::PrintToString(c.in);
    // Looked up by the replaced text, since the key was changed on writing too.
    EXPECT_EQ(back->at(c.out), c.out);
  }
  t::Outer o;
  o.id = "folder \xFF";
  EXPECT_EQ(vj::to_raw(o).at("id").as_string(), "folder " + fffd);
}

TEST(JsonRead, EscapedStringsAndUtf8) {
  auto r = vj::from_str<std::vector<std::string>>(R"(["plain","tab\there","\u00e9\ud83d\ude00","q\"x"])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], "plain");
  EXPECT_EQ((*r)[1], "tab\there");
  EXPECT_EQ((*r)[2], "é😀");
  EXPECT_EQ((*r)[3], "q\"x");
  // Reading is stricter than writing: a bad byte makes the parse fail instead of being replaced.
  EXPECT_FALSE(vj::from_str<std::string>("\"\xff\""));
}

// Every string node, key or value, plain or escaped, knows its text and the
// bytes it spans (quotes included), which messages point at.
TEST(JsonRead, StringNodesSpanTheirQuotes) {
  const std::string text =
      "{ \"a\" : \"plain\",\n  \"k\\\"q\": [\"\", \"x\\ny\", 12, \"\\u00e9\"], \"\":{\"z\":\"\"} }";
  auto doc = vj::Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::pair<std::string, std::string>> seen;  // text, raw span
  // Nodes are visited by index, which the expected list below takes to be the order of the text,
  // with keys as nodes of their own.
  for (std::uint32_t i = 0; i < doc->size(); ++i) {
    const auto& n = doc->node(i);
    if (n.kind() != vj::Kind::String) continue;
    // The span is cut from the source text, so escapes appear there as typed while string_at gives
    // them decoded.
    seen.emplace_back(std::string(doc->string_at(n)), text.substr(n.begin, n.end() - n.begin));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "\"a\""}, {"plain", "\"plain\""}, {"k\"q", "\"k\\\"q\""},
      {"", "\"\""},   {"x\ny", "\"x\\ny\""},  {"\u00e9", "\"\\u00e9\""},
      {"", "\"\""},   {"z", "\"z\""},         {"", "\"\""}};
  EXPECT_EQ(seen, expected);
  // Counting from 0: the outer object, "a", "plain", the k"q key, its array, "", the x-newline-y
  // string, then 12 at index 7. A change to the text above can shift this.
  const auto& number = doc->node(7);
  ASSERT_EQ(number.kind(), vj::Kind::Int64);
  EXPECT_EQ(text.substr(number.begin, number.end() - number.begin), "12");
}
