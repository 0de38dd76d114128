/*
 * Fixes how two plugin reference types are read from JSON, as objects or as positional arrays. For
 * each type one table lists accepted texts with the value they must give, and another lists
 * refused texts with the full error, position included. The two differ on unknown keys: the hooks
 * reference refuses them, the component reference ignores them.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/plugin.hpp>

#include "read_error.hpp"

namespace pl = veltranquist_models::plugin;
namespace vj = veltranquist_json;

TEST(PluginHooksRef, Reading) {
  struct Case {
    const char* text;
    pl::PluginHooksRef want;
  };
  // Left-out flags read as false and a left-out include as empty. An array may stop early: [true]
  // sets governance and leaves the other members at their defaults.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"governance":true})", {true, false, false, {}}},
      {R"({"comms":true,"judge":true,"include":["h1","h2"]})", {false, true, true, {"h1", "h2"}}},
      {R"([true])", {true, false, false, {}}},
      {R"([false,true,false,["x"]])", {false, true, false, {"x"}}},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<pl::PluginHooksRef>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(PluginHooksRef, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // For an unknown or repeated key the column is that of the key's closing quote: in the first
  // text, "tracking" ends at column 29. Key names are case-sensitive.
  const Case cases[] = {
      {R"({"governance":true,"tracking":true})",
       "unknown field `tracking`, expected one of `governance`, `comms`, `judge`, `include` at line 1 column 29"},
      {R"({"Governance":true})",
       "unknown field `Governance`, expected one of `governance`, `comms`, `judge`, `include` at line 1 column 13"},
      {R"({"comms":true,"comms":true})", "duplicate field `comms` at line 1 column 21"},
      {R"({"include":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"judge":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
      {R"("governance")", "invalid type: string \"governance\", expected struct PluginHooksRef at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<pl::PluginHooksRef>(c.text), c.error) << c.text;
}

TEST(PluginComponentRef, Reading) {
  struct Case {
    const char* text;
    pl::PluginComponentRef want;
  };
  // A missing source means Explicit, and a null filter equals a missing one. An enum value may
  // also be written as an object with a null content, so {"instance":null} reads like "instance".
  const Case cases[] = {
      {R"({})", {}},
      {R"({"source":"instance","filter":"enabled","extra":{"a":[1]}})",
       {pl::ComponentSource::Instance, pl::ComponentFilter::Enabled, {}, {}}},
      {R"({"filter":null,"include":["a"],"exclude":["b","c"]})",
       {pl::ComponentSource::Explicit, std::nullopt, {"a"}, {"b", "c"}}},
      {R"({"source":{"instance":null}})", {pl::ComponentSource::Instance, std::nullopt, {}, {}}},
      {R"(["instance",null,["a"]])", {pl::ComponentSource::Instance, std::nullopt, {"a"}, {}}},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<pl::PluginComponentRef>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(PluginComponentRef, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Null is accepted for the filter but not for the source, which has a default only when its key
  // is absent.
  const Case cases[] = {
      {R"({"filter":"all"})", "unknown variant `all`, expected `enabled` at line 1 column 15"},
      {R"({"source":"Explicit"})", "unknown variant `Explicit`, expected `instance` or `explicit` at line 1 column 20"},
      {R"({"source":null})", "invalid type: null, expected enum ComponentSource at line 1 column 14"},
      {R"({"include":[],"include":[]})", "duplicate field `include` at line 1 column 23"},
      {R"({"exclude":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<pl::PluginComponentRef>(c.text), c.error) << c.text;
}
