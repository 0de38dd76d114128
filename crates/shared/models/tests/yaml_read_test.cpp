// Reading YAML documents into ordered values, editing mappings in place, and
// writing them back so a YAML 1.1 reader sees the same values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <veltranquist_models/yaml.hpp>

namespace yaml = veltranquist_models::yaml;

namespace {

yaml::Value read(const std::string& text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : yaml::Value();
}

TEST(YamlRead, PlainScalarsAreTypedAsYaml11ReadsThem) {
  struct Case {
    std::string text;
    yaml::Value value;
  };
  const std::vector<Case> cases = {
      {"~", nullptr},     {"null", nullptr},
      {"", nullptr},      {"yes", true},
      {"Off", false},     {"true", true},
      {"12", 12},         {"-3", -3},
      {"0x1f", 31},       {"0755", 493},
      {"1_000", 1000},    {"1.5", 1.5},
      {"'yes'", "yes"},   {"\"12\"", "12"},
      {"!!str 12", "12"}, {"plain text", "plain text"},
      {"0899", "0899"},   {"18446744073709551615", std::uint64_t{18446744073709551615u}},
  };
  for (const auto& c : cases) {
    const auto doc = read("k: " + c.text);
    const yaml::Value* k = doc.as_mapping() ? doc.as_mapping()->find("k") : nullptr;
    ASSERT_NE(k, nullptr) << c.text;
    EXPECT_EQ(*k, c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(std::get<double>(read("-.inf").storage())));
}

// The desktop's toolkit sets the C library's locale from the environment; a
// German one reads "0.7" as 0 with strtod.
TEST(YamlRead, FloatsReadTheSameUnderALocaleWithADecimalComma) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    if (std::getenv("CI") != nullptr) FAIL() << "de_DE.UTF-8 is missing; run scripts/setup.sh";
    GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/setup.sh generates it)";
  }
  const auto doc = read("a: 0.7\nb: -1.5e3\nc: 1.0e-400\nd: 1.0e400\n");
  std::setlocale(LC_ALL, previous.c_str());
  const auto* map = doc.as_mapping();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(*map->find("a"), yaml::Value(0.7));
  EXPECT_EQ(*map->find("b"), yaml::Value(-1500.0));
  // Below the range it is still a float; past it, text.
  EXPECT_EQ(*map->find("c"), yaml::Value(0.0));
  EXPECT_EQ(*map->find("d"), yaml::Value("1.0e400"));
}

TEST(YamlRead, MappingsKeepTheirOrderAndAliasesAreExpanded) {
  const auto v = read("b: 1\na:\n  - &x {z: 1, y: [2]}\n  - *x\nc: |\n  two\n  lines\n");
  const auto* map = v.as_mapping();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(*map->entries()[0].key.as_string(), "b");
  EXPECT_EQ(*map->entries()[1].key.as_string(), "a");
  const auto* seq = map->find("a")->as_sequence();
  ASSERT_EQ(seq->size(), 2u);
  EXPECT_EQ((*seq)[0], (*seq)[1]);
  EXPECT_EQ(*map->find("c")->as_string(), "two\nlines\n");
  EXPECT_EQ(read("").storage().index(), yaml::Value().storage().index());
  EXPECT_TRUE(read("- 1\n- 2\n").is_sequence());
}

TEST(YamlRead, TextsThatCannotBeWrittenBackAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1", "did not find expected ',' or ']'"},
      {"a: 1\na: 2\n", "duplicate key in a mapping at line 2 column 1"},
      {"a: 1\n---\nb: 2\n", "more than one YAML document"},
      {"a: !custom x\n", "unsupported tagged value !custom"},
      {"a: *nowhere\n", "unknown alias at line 1 column 4"},
  };
  for (const auto& [text, reason] : cases) {
    auto v = yaml::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().message().find(reason), std::string::npos) << v.error().message();
  }
}

TEST(YamlRead, AliasesThatMultiplyBeyondBoundsAreRefused) {
  // Nine levels of nine aliases each: under 400 bytes that would expand into
  // hundreds of millions of strings.
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  auto v = yaml::parse(text);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("YAML aliases expand too far"), std::string::npos) << v.error().message();

  // One long text aliased over and over grows the same way.
  std::string long_text = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 100; ++i) long_text += std::string(i ? ", *s" : "*s");
  long_text += "]\n";
  auto w = yaml::parse(long_text);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("YAML aliases expand too far"), std::string::npos) << w.error().message();

  // A thousand aliases of a small block, as a real configuration might share one, still read.
  std::string shared = "base: &b {command: npx, args: [-y, server], env: {A: '1'}}\nservers:\n";
  for (int i = 0; i < 1000; ++i) shared += "  s" + std::to_string(i) + ": *b\n";
  const auto ok = read(shared);
  EXPECT_EQ(ok.as_mapping()->find("servers")->as_mapping()->size(), 1000u);
}

TEST(YamlRead, ALargeMappingKeepsEveryKeyAndStillFindsARepeatedOne) {
  std::string text = "servers:\n";
  for (int i = 0; i < 20000; ++i) text += "  user-" + std::to_string(i) + ":\n    command: npx\n";
  const auto v = read(text);
  const auto* servers = v.as_mapping()->find("servers")->as_mapping();
  ASSERT_EQ(servers->size(), 20000u);
  EXPECT_EQ(*servers->entries().front().key.as_string(), "user-0");
  EXPECT_EQ(*servers->entries().back().key.as_string(), "user-19999");

  // The repeated key is the 20,001st, on line 40,002.
  auto repeated = yaml::parse(text + "  user-7:\n    command: uvx\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate key in a mapping at line 40002 column 3");
}

TEST(YamlRead, KeysThatAreNotStringsAreComparedAsValues) {
  // A quoted "1" and the number 1 are two keys; the number twice, null twice or one
  // sequence twice is a repetition.
  const auto v = read("1: number\n'1': text\n~: nothing\n? [a, b]\n: pair\n");
  ASSERT_EQ(v.as_mapping()->size(), 4u);
  for (const std::string text : {"1: a\nx: b\n1: c\n", "~: a\nx: b\nnull: c\n", "? [a, b]\n: 1\n? [a, b]\n: 2\n"}) {
    auto r = yaml::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("duplicate key in a mapping"), std::string::npos) << r.error().message();
  }
}

TEST(YamlRead, EditsKeepPositionsAndYaml11WritesQuoteWhatItWouldMisread) {
  auto v = read("first: 1\nsecond: 2\nthird: 3\n");
  auto* map = v.as_mapping();
  map->set("second", "yes");
  map->set("fourth", yaml::Mapping{});
  EXPECT_TRUE(map->erase("first"));
  EXPECT_FALSE(map->erase("absent"));
  map->set("date", "2024-01-02");
  map->set("time", "1:30");
  EXPECT_EQ(yaml::write_block(v, yaml::Quoting::Yaml11).value(),
            "second: 'yes'\nthird: 3\nfourth: {}\ndate: '2024-01-02'\ntime: '1:30'\n");
  // The core writer is unchanged.
  EXPECT_EQ(yaml::write_block(v).value(), "second: yes\nthird: 3\nfourth: {}\ndate: 2024-01-02\ntime: 1:30\n");
  const auto back = read(yaml::write_block(v, yaml::Quoting::Yaml11).value());
  EXPECT_EQ(back, v);
}

}  // namespace
