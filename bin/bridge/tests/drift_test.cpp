/*
 * Checks how desired settings are compared with the ones in place. values_match decides whether
 * two texts count as equal, diff applies such a comparison to the entries of a DesiredProfile
 * against a map of actual values, and the resulting Drift sorts keys into missing and differing. A
 * profile is an ordered list that may hold a key twice, so order and duplicates are part of what
 * is tested.
 */
#include <veltranquist_bridge/drift.hpp>

#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

namespace veltranquist_bridge::drift {
namespace {

TEST(ValuesMatch, TextOrJsonEquality) {
  struct Case {
    const char* desired;
    const char* actual;
    bool match;
  } cases[] = {
      {"https://gw", "https://gw", true},
      {"https://gw", "https://gw/", false},
      {"1", "1.0", false},  // integer and float differ
      {"1.0", "1.00", true},
      {"{\"a\":1,\"b\":[1,2]}", "{ \"b\" : [1, 2], \"a\" : 1 }", true},
      {"[1,2]", "[2,1]", false},
      {"\"x\"", "\"x\" ", true},
      {"{\"a\":1}", "{\"a\":1} trailing", false},
      {"not json", "not  json", false},
      {"null", "null ", true},
      {"true", "1", false},
  };
  // The two texts are streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(values_match(c.desired, c.actual), c.match) << c.desired << " | " << c.actual;
}

TEST(ValuesMatch, DeepDocumentsStillCompareAsJson) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // One space between the innermost brackets makes the texts unequal, so a match has to come from
  // parsing all 100 levels.
  std::string spaced = std::string(100, '[') + " " + std::string(100, ']');
  EXPECT_TRUE(values_match(deep, spaced));
}

TEST(Diff, MissingAndDifferingInProfileOrder) {
  DesiredProfile desired;
  desired.push("gateway", "https://gw", EntryRole::GatewayUrl);
  desired.push("token_fp", "abc", EntryRole::Credential);
  desired.push("models", "[\"m1\",\"m2\"]", EntryRole::Models);
  desired.push("extra", "x");
  // A second entry for a key already pushed. Entries are compared one by one: the first gateway
  // matches, this one does not, so gateway lands in differing after extra.
  desired.push("gateway", "https://other");

  const std::map<std::string, std::string> actual{
      {"gateway", "https://gw"}, {"models", "[ \"m1\", \"m2\" ]"}, {"extra", "y"}};
  Drift d = diff(desired, actual);
  EXPECT_EQ(d.missing, (std::vector<std::string>{"token_fp"}));
  EXPECT_EQ(d.differing, (std::vector<std::string>{"extra", "gateway"}));
  // keys() gives the missing keys first, then the differing ones, which is not plain profile
  // order.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"token_fp", "extra", "gateway"}));

  const std::unordered_map<std::string, std::string> same{
      {"gateway", "https://gw"}, {"token_fp", "abc"}, {"models", "[\"m1\",\"m2\"]"}, {"extra", "x"}};
  DesiredProfile single;
  for (const auto& e : desired.entries()) {
    // Drops the second gateway entry. With both kept, no map could satisfy the profile, since it
    // holds one value per key.
    if (e.value != "https://other") single.push(e.key, e.value, e.role);
  }
  EXPECT_TRUE(diff(single, same).empty());
}

TEST(DesiredProfile, RoleOfTheFirstEntryAndKeysInOrder) {
  DesiredProfile p;
  p.push("a", "1");
  p.push("b", "2", EntryRole::McpServers);
  p.push("a", "3", EntryRole::Credential);
  // The first "a" was pushed without a role, and the Credential of the later one does not show
  // through. An unknown key such as "c" gives the same nullopt.
  EXPECT_EQ(p.role_of("a"), std::nullopt);
  EXPECT_EQ(p.role_of("b"), EntryRole::McpServers);
  EXPECT_EQ(p.role_of("c"), std::nullopt);
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace veltranquist_bridge::drift
