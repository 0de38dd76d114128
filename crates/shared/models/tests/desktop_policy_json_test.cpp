/*
 * Checks how a DesktopPolicy is read from JSON and written back. Reading through vj::from_str also
 * runs the policy's validation, so a refusal can come from the shape of the document or from the
 * rules on its settings. Refused documents sit in one table whose errors are compared as whole
 * strings through read_error, while the position added by message() has its own test.
 */
#include <veltranquist_models/bridge/desktop_policy.hpp>

#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <string>

namespace dp = veltranquist_models::bridge::desktop_policy;
namespace vj = veltranquist_json;

namespace {

// Returns the error's text member, which carries no position, so the table can compare it exactly.
// A document that reads yields "<read>", which equals no expected error, so a case accepted by
// mistake fails visibly.
std::string read_error(const std::string& text) {
  auto r = vj::from_str<dp::DesktopPolicy>(text);
  return r ? std::string("<read>") : r.error().text;
}

TEST(DesktopPolicyJson, ReadsSchemaVersionAndSettings) {
  auto p = vj::from_str<dp::DesktopPolicy>(R"({"settings": {"chatSessionRetentionDays": 30}, "schema_version": 1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->schema_version, 1u);
  ASSERT_EQ(p->settings.size(), 1u);
  EXPECT_EQ(p->settings.at("chatSessionRetentionDays")->as_int64(), 30);
}

TEST(DesktopPolicyJson, AbsentMembersTakeVersionOneAndNoSettings) {
  auto p = vj::from_str<dp::DesktopPolicy>("{}");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->schema_version, 1u);
  EXPECT_TRUE(p->settings.empty());
}

TEST(DesktopPolicyJson, LaterDuplicateSettingWins) {
  // The first value, 0, is outside the setting's range, so a successful read also shows that only
  // the surviving value, 7, reaches validation.
  auto p = vj::from_str<dp::DesktopPolicy>(
      R"({"settings": {"chatSessionRetentionDays": 0, "chatSessionRetentionDays": 7}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->settings.at("chatSessionRetentionDays")->as_int64(), 7);
}

TEST(DesktopPolicyJson, SchemaZeroWithoutSettingsPasses) {
  // Version 0 passes only because there are no settings; schema_zero_with_setting below adds one
  // and is refused.
  auto p = vj::from_str<dp::DesktopPolicy>(R"({"schema_version": 0})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->schema_version, 0u);
}

struct Refusal {
  const char* name;
  const char* text;
  const char* error;
};

class DesktopPolicyRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(DesktopPolicyRefusal, FailsWithTheExactText) { EXPECT_EQ(read_error(GetParam().text), GetParam().error); }

// 4294967296 is 2^32, one more than a u32 holds. In validation_in_key_order "zzz" comes first in
// the text, yet the error names "banner", because settings are validated in key order.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopPolicyRefusal,
    testing::Values(
        Refusal{"unknown_key", R"({"schema_version": 1, "extra": {}})",
                "unknown field `extra`, expected `schema_version` or `settings`"},
        Refusal{"duplicate_schema", R"({"schema_version": 1, "schema_version": 1})",
                "duplicate field `schema_version`"},
        Refusal{"duplicate_settings", R"({"settings": {}, "settings": {}})", "duplicate field `settings`"},
        Refusal{"not_an_object", R"("policy")", "invalid type: string \"policy\", expected struct DesktopPolicy"},
        Refusal{"schema_null", R"({"schema_version": null})", "invalid type: null, expected u32"},
        Refusal{"settings_null", R"({"settings": null})", "invalid type: null, expected a map"},
        Refusal{"schema_too_big", R"({"schema_version": 4294967296})",
                "invalid value: integer `4294967296`, expected u32"},
        Refusal{"schema_two", R"({"schema_version": 2})", "desktop_policy requires schema_version: 1"},
        Refusal{"schema_zero_with_setting", R"({"schema_version": 0, "settings": {"chatSessionRetentionDays": 7}})",
                "desktop_policy requires schema_version: 1"},
        Refusal{"validation_in_key_order", R"({"settings": {"zzz": 1, "banner": 5}})", "banner requires object"},
        Refusal{"reserved", R"({"settings": {"otlpEndpoint": "https://x"}})",
                "otlpEndpoint is controlled by the Bridge or inapplicable to gateway mode"},
        Refusal{"range", R"({"settings": {"chatSessionRetentionDays": 0}})",
                "chatSessionRetentionDays is outside its documented range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopPolicyJson, ValidationFailureCarriesAPosition) {
  auto r = vj::from_str<dp::DesktopPolicy>("{\n  \"schema_version\": 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "desktop_policy requires schema_version: 1 at line 3 column 1");
}

TEST(DesktopPolicyJson, WritesBothMembersAndReadsBack) {
  auto p = vj::from_str<dp::DesktopPolicy>(R"({"settings": {"chatSessionRetentionDays": 30}})");
  ASSERT_TRUE(p);
  const std::string text = vj::to_string(*p);
  // The input left schema_version out, but the writer states it, and puts it first.
  EXPECT_EQ(text, R"({"schema_version":1,"settings":{"chatSessionRetentionDays":30}})");
  auto back = vj::from_str<dp::DesktopPolicy>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p);
}

}  // namespace
