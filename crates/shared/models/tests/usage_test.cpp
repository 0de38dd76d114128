/*
 * Checks how usage reports are read from JSON and written back. The report helper wraps three
 * identical windows in an object and takes further members as text, so a test spells out just the
 * part it is about. Reading fills in missing lists and the conversation summary, skips unknown
 * members and refuses null where a list or struct is expected. Writing gives one normal form, so
 * several tests compare the written text with an expected one.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/api/cloud/usage.hpp>

namespace u = veltranquist_models::api::cloud::usage;
namespace vj = veltranquist_json;

namespace {
constexpr const char* kWin = R"({"requests":1,"tokens":2,"cost_microdollars":3})";
// The extra text goes right before the closing brace, so it must be empty or start with a comma.
std::string report(const std::string& rest) {
  return std::string(R"({"d1":)") + kWin + R"(,"d7":)" + kWin + R"(,"d30":)" + kWin + rest + "}";
}
// A well-formed context id for rows that have to get past that member; the table of failures uses
// "nope" for the opposite case.
constexpr const char* kCtx = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
}  // namespace

TEST(Usage, MinimalReportTakesDefaults) {
  auto r = vj::from_str<u::BridgeProfileUsage>(report(""));
  ASSERT_TRUE(r) << r.error().message();
  // Missing members are filled in with empty values, and writing then spells them out: the empty
  // list and the zeroed conversation summary appear in the output. A missing previous cost stays
  // absent and is not written as null.
  EXPECT_TRUE(r->top_models.empty());
  EXPECT_EQ(r->conversations, u::ConversationSummary{});
  EXPECT_EQ(r->d7.previous_cost_microdollars, std::nullopt);
  EXPECT_EQ(vj::to_string(*r),
            report(R"(,"top_models":[],"conversations":{"total_conversations":0,"total_ai_requests":0,)"
                   R"("by_model":[],"by_agent":[],"recent":[]})"));
}

TEST(Usage, ReadFailures) {
  struct Case {
    std::string name, text, message;
  };
  // An empty message means that the read must fail but the wording is not checked. Leaving out
  // top_models is fine, but giving it as null is an error. In the duplicate row the report also
  // lacks d7 and d30, yet the repeated member is what gets reported. A struct may also be given as
  // an array of its members in order, and then two elements are too few for a report.
  const Case cases[] = {
      {"d7 missing", std::string(R"({"d1":)") + kWin + R"(,"d30":)" + kWin + "}", "missing field `d7`"},
      {"count missing", report(R"(,"top_models":[{"model":"m","requests":1,"tokens":1,"token_share":0.5}])"),
       "missing field `cost_microdollars`"},
      {"null list", report(R"(,"top_models":null)"), "invalid type: null, expected a sequence"},
      {"null summary", report(R"(,"conversations":null)"), "invalid type: null, expected struct ConversationSummary"},
      {"duplicate", R"({"d1":{"requests":1,"requests":1,"tokens":2,"cost_microdollars":3}})",
       "duplicate field `requests`"},
      {"string count", report(R"(,"conversations":{"total_conversations":"1","total_ai_requests":0})"),
       "invalid type: string \"1\", expected i64"},
      {"bad context id",
       report(R"(,"conversations":{"total_conversations":0,"total_ai_requests":0,"recent":[)"
              R"({"context_id":"nope","last_activity":"2025-01-01T00:00:00Z","ai_requests":1}]})"),
       ""},
      {"bad last activity",
       report(std::string(R"(,"conversations":{"total_conversations":0,"total_ai_requests":0,"recent":[)") +
              R"({"context_id":")" + kCtx + R"(","last_activity":"2025-01-01","ai_requests":1}]})"),
       ""},
      {"short array", std::string("[") + kWin + "," + kWin + "]",
       "invalid length 2, expected struct BridgeProfileUsage with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<u::BridgeProfileUsage>(c.text);
    // Stops at the first row that reads by mistake, since there would be no error to look at
    // below.
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    }
  }
}

TEST(Usage, PreviousCostIsOptional) {
  struct Case {
    std::string in, out;
  };
  // Absent and null both mean that there is no previous cost, and both are written without the
  // member. Member order in the input is free, but the output order is fixed. In array form the
  // optional last element may be left out, so [1,2,3] fills requests, tokens and cost.
  const Case cases[] = {
      {R"({"requests":1,"tokens":2,"cost_microdollars":3})", R"({"requests":1,"tokens":2,"cost_microdollars":3})"},
      {R"({"requests":1,"tokens":2,"cost_microdollars":3,"previous_cost_microdollars":null})",
       R"({"requests":1,"tokens":2,"cost_microdollars":3})"},
      {R"({"previous_cost_microdollars":-7,"cost_microdollars":3,"tokens":2,"requests":1})",
       R"({"requests":1,"tokens":2,"cost_microdollars":3,"previous_cost_microdollars":-7})"},
      {"[1,2,3]", R"({"requests":1,"tokens":2,"cost_microdollars":3})"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<u::UsageWindow>(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(vj::to_string(*r), c.out);
  }
}

TEST(Usage, RecentConversationRoundTrip) {
  const std::string minimal =
      std::string(R"({"context_id":")") + kCtx + R"(","last_activity":"2025-06-01T12:00:00+02:00","ai_requests":4})";
  auto r = vj::from_str<u::RecentConversationSummary>(minimal);
  ASSERT_TRUE(r) << r.error().message();
  // The time is brought to UTC when written: 12:00 at +02:00 becomes 10:00 with a Z. The optional
  // model and names are left out because they were not given.
  EXPECT_EQ(vj::to_string(*r),
            std::string(R"({"context_id":")") + kCtx + R"(","last_activity":"2025-06-01T10:00:00Z","ai_requests":4})");

  // This text is already in the written form, with a UTC time and the members in output order, so
  // it must come back unchanged.
  const std::string full = std::string(R"({"context_id":")") + kCtx +
                           R"(","last_activity":"2025-06-01T10:00:00Z","ai_requests":4,"model":"m",)"
                           R"("agent_name":"a","context_name":"c"})";
  auto f = vj::from_str<u::RecentConversationSummary>(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(vj::to_string(*f), full);
}

TEST(Usage, FullReportIgnoresUnknownMembersAndRoundTrips) {
  // Unknown members sit at two levels, "extra" in the report and "rank" inside a model entry, so
  // skipping has to work in nested structs and for nested values too.
  const std::string text = report(
      std::string(R"(,"extra":{"deep":[1,2]},"top_models":[{"model":"claude-x","requests":5,"tokens":10,)"
                  R"("cost_microdollars":20,"token_share":0.25,"rank":1}],"conversations":{"total_conversations":2,)"
                  R"("total_ai_requests":9,"by_model":[{"name":"claude-x","conversations":2,"ai_requests":9}],)"
                  R"("by_agent":[],"recent":[{"context_id":")") +
      kCtx + R"(","last_activity":"2025-06-01T10:00:00Z","ai_requests":9,"agent_name":"helper"}]})");
  auto r = vj::from_str<u::BridgeProfileUsage>(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->top_models.size(), 1u);
  EXPECT_DOUBLE_EQ(r->top_models[0].token_share, 0.25);
  EXPECT_EQ(r->conversations.recent.at(0).agent_name, "helper");
  // The first output cannot equal the input text, because unknown members are gone and absent ones
  // are filled in. Reading it again and comparing the values shows that nothing known was lost.
  auto again = vj::from_str<u::BridgeProfileUsage>(vj::to_string(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(vj::to_string(*r).find("extra"), std::string::npos);
  // The closing brace right after 0.25 shows that rank was not written back.
  EXPECT_NE(vj::to_string(*r).find(R"("token_share":0.25})"), std::string::npos);
}
