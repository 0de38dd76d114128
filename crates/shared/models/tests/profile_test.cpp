/*
 * Checks the JSON form of the bridge profile, its provider entries and the credential status and
 * request types. Texts are read into values and written again, and the output is compared as a
 * whole, so it also fixes field order, which empty members appear and how times are normalised.
 * Two helpers supply the opening fields of a profile and a provider, and each case adds just what
 * it needs.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/profile.hpp>

namespace p = veltranquist_models::bridge::profile;
namespace vj = veltranquist_json;

namespace {
// rest is pasted before the closing brace, so it must be empty or begin with a comma.
std::string profile(const std::string& rest) {
  return R"({"inference_gateway_base_url":"https://gw.example/v1","auth_scheme":"bearer")" + rest + "}";
}
// Leaves out the required configured field, so a caller that wants a valid provider must pass it
// in rest.
std::string provider(const std::string& rest) { return R"({"name":"anthropic","credential":"cred-1")" + rest + "}"; }
}  // namespace

TEST(BridgeProfile, MinimalProfileWritesDefaultsInOrder) {
  auto r = vj::from_str<p::BridgeProfileResponse>(profile(""));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->models.empty());
  EXPECT_TRUE(r->providers.empty());
  EXPECT_TRUE(r->model_limits.empty());
  EXPECT_TRUE(r->model_names.empty());
  // Empty members are not treated alike: models and providers are written as [] and
  // organization_uuid as null, while default_model and the two maps are left out.
  EXPECT_EQ(vj::to_string(*r),
            R"({"inference_gateway_base_url":"https://gw.example/v1","auth_scheme":"bearer","models":[],)"
            R"("organization_uuid":null,"providers":[]})");
}

TEST(BridgeProfile, FullProfileRoundTrip) {
  // The maps list m-b before m-a to make the sorting visible, and the unknown key must vanish from
  // the output. 4294967295 is the largest 32-bit unsigned value, so it has to pass.
  const std::string text =
      profile(R"(,"models":["m-b","m-a"],"default_model":"m-a","organization_uuid":"org-1","providers":[)" +
              provider(R"(,"clients":["claude","gemini"],"configured":true,"models":["m-a"],"config_issue":"expired",)"
                       R"("display_name":"Anthropic","personal_key":true)") +
              R"(],"model_limits":{"m-b":{"context_window":200000,"max_output_tokens":8192},)"
              R"("m-a":{"context_window":4294967295,"max_output_tokens":0}},"model_names":{"m-b":"Bee","m-a":"Ay"},)"
              R"("unknown":{"x":[1]})");
  auto r = vj::from_str<p::BridgeProfileResponse>(text);
  ASSERT_TRUE(r) << r.error().message();
  // Maps are written in ascending model-id order; the list keeps its order.
  EXPECT_EQ(
      vj::to_string(*r),
      profile(R"(,"models":["m-b","m-a"],"default_model":"m-a","organization_uuid":"org-1","providers":[)" +
              provider(R"(,"clients":["claude","gemini"],"configured":true,"models":["m-a"],)"
                       R"("config_issue":"expired","display_name":"Anthropic","personal_key":true)") +
              R"(],"model_limits":{"m-a":{"context_window":4294967295,"max_output_tokens":0},)"
              R"("m-b":{"context_window":200000,"max_output_tokens":8192}},"model_names":{"m-a":"Ay","m-b":"Bee"})"));
  // Reading the written text once more must give an equal value, so the normalised form loses
  // nothing the type holds.
  auto again = vj::from_str<p::BridgeProfileResponse>(vj::to_string(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(BridgeProfile, ProviderDefaults) {
  // A missing personal_key reads as false and is then not written, whereas the missing clients and
  // models come back as empty lists.
  auto r = vj::from_str<p::ProviderHealth>(provider(R"(,"configured":false)"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->personal_key);
  EXPECT_EQ(vj::to_string(*r), provider(R"(,"clients":[],"configured":false,"models":[])"));
}

TEST(BridgeProfile, ReadFailures) {
  struct Case {
    std::string name, text, message;
  };
  // 4294967296 is one above the 32-bit limit and must be refused instead of wrapping to 0. The
  // duplicate case works because profile() has already written auth_scheme. One unknown client
  // family fails the whole profile.
  const Case cases[] = {
      {"no auth scheme", R"({"inference_gateway_base_url":"u"})", "missing field `auth_scheme`"},
      {"provider without configured", profile(R"(,"providers":[)" + provider("") + "]"), "missing field `configured`"},
      {"limit beyond 32 bits", profile(R"(,"model_limits":{"m":{"context_window":4294967296,"max_output_tokens":1}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative limit", profile(R"(,"model_limits":{"m":{"context_window":-1,"max_output_tokens":1}})"),
       "invalid value: integer `-1`, expected u32"},
      {"limit missing member", profile(R"(,"model_limits":{"m":{"context_window":1}})"),
       "missing field `max_output_tokens`"},
      {"null models", profile(R"(,"models":null)"), "invalid type: null, expected a sequence"},
      {"duplicate key", profile(R"(,"auth_scheme":"x")"), "duplicate field `auth_scheme`"},
      {"unknown client family",
       profile(R"(,"providers":[)" + provider(R"(,"configured":true,"clients":["claude","cohere"])") + "]"),
       "unknown variant `cohere`, expected one of `claude`, `openai`, `gemini`"},
      {"trailing text", profile("") + " x", ""},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<p::BridgeProfileResponse>(c.text);
    ASSERT_FALSE(r) << c.name;
    // Trailing text must fail, but its wording is left open; the other cases compare just the
    // start, so the position after it may change.
    if (!c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    }
  }
}

TEST(ProviderCredentialStatus, ReadAndWrite) {
  struct Case {
    std::string in, out;
  };
  // Output has a fixed field order whatever the input order, and null members are dropped. Times
  // are converted to UTC: 03:04:05+01:00 is written as 02:04:05Z, while a time already in UTC is
  // unchanged.
  const Case cases[] = {
      {R"({"credential":"c","configured":true,"label":null})", R"({"credential":"c","configured":true})"},
      {R"({"configured":false,"credential":"c","display_name":"OpenAI","label":"work",)"
       R"("created_at":"2025-01-02T03:04:05+01:00","verified_at":"2025-01-02T03:04:05Z","last_used_at":null})",
       R"({"credential":"c","display_name":"OpenAI","configured":false,"label":"work",)"
       R"("created_at":"2025-01-02T02:04:05Z","verified_at":"2025-01-02T03:04:05Z"})"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<p::ProviderCredentialStatus>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(vj::to_string(*r), c.out);
  }
  // The type also reads as an element of a list, which keeps its order.
  auto list = vj::from_str<std::vector<p::ProviderCredentialStatus>>(
      R"([{"credential":"a","configured":true},{"credential":"b","configured":false}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].credential, "b");
  // configured has no default, so an entry without it is refused.
  EXPECT_FALSE(vj::from_str<p::ProviderCredentialStatus>(R"({"credential":"a"})"));
  // A time that cannot be parsed fails the whole read instead of leaving created_at unset.
  EXPECT_FALSE(
      vj::from_str<p::ProviderCredentialStatus>(R"({"credential":"a","configured":true,"created_at":"soon"})"));
}

TEST(ProviderCredentialStatus, FlattenedIntoARow) {
  // display_name and the times stay unset and must leave no trace in the row.
  p::ProviderCredentialStatus s;
  s.credential = "c";
  s.configured = true;
  s.label = "home";
  vj::Writer w;
  w.begin_object();
  w.key("provider");
  w.string("openai");
  // Adds the fields to the object that is already open and writes no braces, so the caller must
  // have begun the object and must end it. Keys may follow afterwards, as editable does, with the
  // commas still right.
  p::write_flattened(w, s);
  w.key("editable");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"provider":"openai","credential":"c","configured":true,"label":"home","editable":true})");
}

TEST(SetProviderCredentialRequest, Compact) {
  // An unset label leaves its key out instead of writing null.
  EXPECT_EQ(vj::to_string(p::SetProviderCredentialRequest{"sk-1", std::nullopt}), R"({"api_key":"sk-1"})");
  EXPECT_EQ(vj::to_string(p::SetProviderCredentialRequest{"sk-1", "laptop"}), R"({"api_key":"sk-1","label":"laptop"})");
}
