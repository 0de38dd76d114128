/*
 * Fixes the two texts of a desktop policy error: message(), a sentence for display, and debug(),
 * which names the kind and its data. An error wraps one of several kind structs, and the text is
 * chosen by the kind it holds. Both are compared in full, so a reworded message has to be changed
 * here too.
 */
#include <veltranquist_models/bridge/desktop_policy/error.hpp>

#include <gtest/gtest.h>

namespace err = veltranquist_models::bridge::desktop_policy::error;

namespace {

TEST(DesktopPolicyError, DisplayTexts) {
  struct Case {
    err::DesktopPolicyError error;
    const char* text;
  };
  // The inner braces fill a kind by position: InvalidType takes the setting and then the expected
  // type, and Field takes the setting and then the member, which are shown joined by a dot.
  const Case cases[] = {
      {{err::SchemaVersion{}}, "desktop_policy requires schema_version: 1"},
      {{err::Catalog{"missing field `settings`"}}, "Desktop settings catalog: missing field `settings`"},
      {{err::Unsupported{"Banner"}}, "unsupported Desktop setting Banner; use the documented current spelling"},
      {{err::Reserved{"otlpEndpoint"}}, "otlpEndpoint is controlled by the Bridge or inapplicable to gateway mode"},
      {{err::InvalidType{"banner", "object"}}, "banner requires object"},
      {{err::Range{"chatSessionRetentionDays"}}, "chatSessionRetentionDays is outside its documented range"},
      {{err::EnumValue{"sshTransport"}}, "sshTransport has an unsupported enum value"},
      {{err::ToolDecision{}},
       "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to deny tools"},
      {{err::InstructionsLength{}}, "organizationInstructions must not exceed 3000 characters"},
      {{err::ContentCapture{}}, "Desktop telemetry is metadata-only; otlpContentCapture must be empty"},
      {{err::Field{"claudeAiImport", "bannerBehavior"}}, "unsupported or invalid field claudeAiImport.bannerBehavior"},
      {{err::PricingFields{}}, "inferenceModelPricing rows require a name and all four prices"},
      {{err::ServerUrl{"deniedPluginMcpServers"}}, "deniedPluginMcpServers rows require serverUrl"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(DesktopPolicyError, DebugFormNamesTheKind) {
  // A kind without data prints its bare name, one value goes in parentheses, and two are listed by
  // member name in braces.
  EXPECT_EQ((err::DesktopPolicyError{err::SchemaVersion{}}).debug(), "SchemaVersion");
  EXPECT_EQ((err::DesktopPolicyError{err::Reserved{"bootstrapUrl"}}).debug(), R"(Reserved("bootstrapUrl"))");
  // The parentheses around the error are needed: the macro would otherwise split its arguments at
  // the comma inside the braces.
  EXPECT_EQ((err::DesktopPolicyError{err::InvalidType{"banner", "object"}}).debug(),
            R"(InvalidType { setting: "banner", expected: "object" })");
  // A quote inside a value is escaped in the debug form.
  EXPECT_EQ((err::DesktopPolicyError{err::Field{"banner", "x\"y"}}).debug(),
            R"(Field { setting: "banner", field: "x\"y" })");
}

}  // namespace
