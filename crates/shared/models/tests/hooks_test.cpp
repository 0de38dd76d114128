/*
 * Pins the JSON names of the two hook enums and the messages for unknown names. Each test reads a
 * small literal and compares either the enum value or the full error text, including its position.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/hooks.hpp>

namespace hk = veltranquist_models::hooks;
namespace vj = veltranquist_json;

TEST(HookEvent, ReadsExactNamesOnly) {
  struct Case {
    const char* text;
    std::optional<hk::HookEvent> want;
  };
  // A variant may be given as a string or as an object with the name as its key and null as its
  // value. Any other value under the key, such as 1, is refused, and so are changes of case and
  // added spaces.
  const Case cases[] = {
      {R"("PreToolUse")", hk::HookEvent::PreToolUse},
      {R"("PostToolUseFailure")", hk::HookEvent::PostToolUseFailure},
      {R"("SubagentStop")", hk::HookEvent::SubagentStop},
      {R"({"Stop":null})", hk::HookEvent::Stop},
      {R"("preToolUse")", std::nullopt},
      {R"("pretooluse")", std::nullopt},
      {R"(" Stop")", std::nullopt},
      {R"("SubagentEnd")", std::nullopt},
      {R"({"Stop":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<hk::HookEvent>(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(HookEvent, UnknownNameListsEveryEventInOrder) {
  // The text is ten letters and two quotes long, so the error is placed at column 12, the closing
  // quote.
  auto r = vj::from_str<hk::HookEvent>(R"("pretooluse")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unknown variant `pretooluse`, expected one of `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, "
            "`SessionStart`, `SessionEnd`, `UserPromptSubmit`, `Notification`, `Stop`, `SubagentStart`, "
            "`SubagentStop` at line 1 column 12");
}

TEST(HookCategory, ReadsLowerCaseNames) {
  EXPECT_EQ(*vj::from_str<hk::HookCategory>(R"("system")"), hk::HookCategory::System);
  EXPECT_EQ(*vj::from_str<hk::HookCategory>(R"("custom")"), hk::HookCategory::Custom);
  auto bad = vj::from_str<hk::HookCategory>(R"("System")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown variant `System`, expected `system` or `custom` at line 1 column 8");
}
