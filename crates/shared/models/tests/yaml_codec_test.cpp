/*
 * Checks that a YAML mapping can be a member of a JSON record. The small Holder record carries an
 * optional mapping and is used by all the tests, which read it from JSON, compare it with a
 * mapping built by hand, or write it back. Refused inputs are listed in a parameterised table with
 * their full error text.
 */
#include <veltranquist_models/yaml_codec.hpp>

#include <veltranquist_json/record.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yaml = veltranquist_models::yaml;
namespace vj = veltranquist_json;

namespace {

struct Holder {
  std::optional<yaml::Mapping> frontmatter;
};
// Ties the JSON member to the struct field, so that from_str and to_string can handle Holder.
VQ_JSON_RECORD(Holder, opt("frontmatter", &Holder::frontmatter))

TEST(YamlMappingJson, KeepsDocumentOrderAndValueKinds) {
  auto h = vj::from_str<Holder>(
      R"({"frontmatter": {"z": 1, "a": -2, "big": 18446744073709551615, "f": 1.5, "s": "x", "n": null,
                          "b": true, "seq": [1, "two"], "map": {"k": {}}}})");
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->frontmatter);
  yaml::Mapping nested;
  nested.push_back("k", yaml::Mapping{});
  yaml::Mapping expected;
  expected.push_back("z", std::int64_t{1});
  expected.push_back("a", std::int64_t{-2});
  // This number is above the largest signed 64-bit value, so it has to be held as unsigned, unlike
  // the two entries before it.
  expected.push_back("big", std::uint64_t{18446744073709551615ull});
  expected.push_back("f", 1.5);
  expected.push_back("s", "x");
  expected.push_back("n", nullptr);
  expected.push_back("b", true);
  expected.push_back("seq", yaml::Sequence{yaml::Value(std::int64_t{1}), yaml::Value("two")});
  expected.push_back("map", nested);
  EXPECT_EQ(*h->frontmatter, expected);
}

TEST(YamlMappingJson, NullIsAbsent) {
  auto h = vj::from_str<Holder>(R"({"frontmatter": null})");
  ASSERT_TRUE(h);
  // The read succeeds and leaves the optional empty, which differs from holding an empty mapping.
  EXPECT_FALSE(h->frontmatter);
}

struct Refusal {
  const char* name;
  const char* text;
  const char* error;
};

class YamlMappingRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(YamlMappingRefusal, Fails) {
  auto h = vj::from_str<Holder>(GetParam().text);
  ASSERT_FALSE(h);
  // The error text is compared in full, not by its start, so a change in wording has to be made in
  // the table too.
  EXPECT_EQ(h.error().text, GetParam().error);
}

// Repeated keys are refused inside nested objects as well: for {"a": {"b": 1, "b": 2}} the error
// names the inner key b.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlMappingRefusal,
    testing::Values(Refusal{"array", R"({"frontmatter": [1]})", "invalid type: sequence, expected a YAML mapping"},
                    Refusal{"text", R"({"frontmatter": "a: b"})",
                            "invalid type: string \"a: b\", expected a YAML mapping"},
                    Refusal{"repeated_key", R"({"frontmatter": {"a": 1, "a": 1}})", "duplicate entry with key \"a\""},
                    Refusal{"repeated_nested_key", R"({"frontmatter": {"a": {"b": 1, "b": 2}}})",
                            "duplicate entry with key \"b\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlMappingJson, WritesBackTheSameObject) {
  // The text is compact and its keys are not sorted, so an exact match proves that order, value
  // kinds and spacing all survive.
  const std::string text = R"({"frontmatter":{"z":1,"a":[true,null,"s"],"m":{"x":1.5}}})";
  auto h = vj::from_str<Holder>(text);
  ASSERT_TRUE(h);
  EXPECT_EQ(vj::to_string(*h), text);
}

}  // namespace
