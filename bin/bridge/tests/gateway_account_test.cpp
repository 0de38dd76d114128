// The identity, device, profile, provider-key, health and release calls of
// the gateway client against the local test gateway.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/personal_keys.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/api/cloud/usage.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

#include <vq_test_gateway/bridge_account.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace gw = veltranquist_bridge::gateway;
namespace pk = veltranquist_bridge::gateway::personal_keys;
namespace profile = veltranquist_models::bridge::profile;
using gw::GatewayError;
using Kind = GatewayError::Kind;
using veltranquist_models::bridge::host::HostKind;
using vq_test_gateway::Reply;

Reply json(unsigned status, std::string body) { return Reply::text(status, std::move(body), "application/json"); }

// gtest builds a new fixture for each test, so replies set up in one test go to that test's own
// `home`. `home` must stay declared before `client`: members are initialised in declaration order,
// and the client's initialiser calls `home`. The base URL ends in a slash while the targets
// checked below start with a single one, so the client has to join the two without doubling it.
class GatewayAccountTest : public testing::Test {
 protected:
  vb::home_test::TempHome home;
  gw::GatewayClient client = home.client(home.origin() + "/");

  // Fetches the gateway's captured requests again on each call and returns the newest. The copy in
  // `requests_` keeps the returned reference alive after the function ends, but the next call
  // replaces that copy, so a reference must not be held across two calls.
  const vq_test_gateway::CapturedRequest& last() {
    requests_ = home.gw().requests();
    EXPECT_FALSE(requests_.empty());
    return requests_.back();
  }

 private:
  std::vector<vq_test_gateway::CapturedRequest> requests_;
};

TEST_F(GatewayAccountTest, WhoamiWithoutARegisteredSourceKeepsUnknownKeys) {
  home.gw().on("GET", "/v1/bridge/whoami",
               json(200, R"({"user_id":"u-1","email":"a@b.example","roles":["admin"],"seat":"pro"})"));
  auto who = home.run(client.fetch_whoami("bearer-1"));
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->email, "a@b.example");
  EXPECT_EQ(who->roles, std::vector<std::string>{"admin"});
  ASSERT_EQ(who->extra.count("seat"), 1u);
  EXPECT_EQ(last().header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(last().target, "/v1/bridge/whoami");

  // Registering the same method and path again has to replace the earlier reply; the tests here
  // rely on that to walk one endpoint through several answers. This one has status 200 but gives
  // `roles` as a string instead of a list, so the failure must come from decoding and not from the
  // status.
  home.gw().on("GET", "/v1/bridge/whoami", json(200, R"({"roles":"admin"})"));
  auto bad = home.run(client.fetch_whoami("bearer-1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::WhoamiDecode);
}

// A refusal keeps three things apart for the caller: the endpoint label, the HTTP status and the
// `code` taken from the JSON body. The label is the short name "device", not the request path.
TEST_F(GatewayAccountTest, DeviceEnrolmentRefusalIsRejectedWithItsLabel) {
  home.gw().on("POST", "/v1/bridge/device", json(409, R"({"code":"already_enrolled","message":"device exists"})"));
  auto r = home.run(client.enroll_device("b", {"fp-1", "laptop"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Rejected);
  EXPECT_EQ(r.error().endpoint(), "device");
  EXPECT_EQ(r.error().status(), 409u);
  EXPECT_EQ(r.error().rejection()->code, "already_enrolled");
  EXPECT_EQ(last().body, R"({"fingerprint":"fp-1","label":"laptop"})");
  EXPECT_EQ(last().header("content-type"), "application/json");

  // A success status is not enough. This 201 carries only two ids, and the client must report that
  // it cannot decode the record instead of returning one that is half filled.
  home.gw().on("POST", "/v1/bridge/device", json(201, R"({"device_id":"dev-1","consumer_id":"u-1"})"));
  auto partial = home.run(client.enroll_device("b", {"fp-1", "laptop"}));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), Kind::DeviceEnrollDecode);
}

// Both success replies have bodies that are not JSON, one empty and one plain text, so these calls
// pass only if the client judges success by the status alone. The body matters again once the
// status is an error, as the last step shows.
TEST_F(GatewayAccountTest, HostSwitchesSendTheirBodiesAndIgnoreTheAnswer) {
  home.gw().on("POST", "/v1/bridge/profile/enabled_hosts", Reply::text(204, ""));
  home.gw().on("POST", "/v1/bridge/profile/host-model-filter", Reply::text(200, "not json"));
  ASSERT_TRUE(home.run(client.set_host_enabled(HostKind::CodexCli, true, "b")));
  EXPECT_EQ(last().body, R"({"host_id":"codex-cli","enabled":true})");
  struct Case {
    std::optional<std::vector<std::string>> protocols;
    std::string body;
  };
  // An absent list and an empty list must stay distinct on the wire: nullopt is sent as null and
  // an empty vector as []. Dropping the member, or folding one form into the other, would fail the
  // first or second case.
  const Case cases[] = {
      {std::nullopt, R"({"host_id":"hermes","model_protocols":null})"},
      {std::vector<std::string>{}, R"({"host_id":"hermes","model_protocols":[]})"},
      {std::vector<std::string>{"anthropic", "openai"},
       R"({"host_id":"hermes","model_protocols":["anthropic","openai"]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(home.run(client.set_host_model_filter(HostKind::Hermes, c.protocols, "b")));
    EXPECT_EQ(last().body, c.body);
  }
  home.gw().on("POST", "/v1/bridge/profile/enabled_hosts", json(403, R"({"message":"locked by policy"})"));
  auto refused = home.run(client.set_host_enabled(HostKind::Codex, false, "b"));
  ASSERT_FALSE(refused);
  // The message is put together from the status with its reason phrase, the endpoint label and the
  // `message` member of the body. The label is spelled "enabled-hosts" although the path has an
  // underscore, so it cannot be derived from the path.
  EXPECT_EQ(refused.error().message(), "gateway returned status 403 Forbidden from enabled-hosts: locked by policy");
}

TEST_F(GatewayAccountTest, ProfileAndUsageDecodeOrFail) {
  // 204 counts as success, so the missing body shows up as a profile decode error and not as a
  // rejection.
  home.gw().on("GET", "/v1/bridge/profile", Reply::text(204, ""));
  auto empty = home.run(client.fetch_bridge_profile("b"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::ProfileDecode);

  home.gw().on("GET", "/v1/bridge/profile",
               json(200, R"({"inference_gateway_base_url":"https://gw.example/v1","auth_scheme":"bearer"})"));
  auto ok = home.run(client.fetch_bridge_profile("b"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->auth_scheme, "bearer");

  // With an error status and an empty body there is no gateway message to quote, and the text ends
  // in "no response body" instead.
  home.gw().on("GET", "/v1/bridge/profile/usage", json(500, ""));
  auto usage = home.run(client.fetch_profile_usage("b"));
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(),
            "gateway returned status 500 Internal Server Error from profile_usage: no response body");
}

TEST_F(GatewayAccountTest, PersonalKeysEncodeTheIdAndDecodeTheAnswers) {
  // Listing needs a body: an empty 200 is a decode error here, whereas the same empty 200 is
  // enough for the delete further down.
  home.gw().on("GET", "/v1/me/provider-credentials", Reply::text(200, ""));
  auto list = home.run(client.list_personal_keys("b"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), Kind::AuthDecode);

  home.gw().on("GET", "/v1/me/provider-credentials", json(200, R"([{"credential":"openai","configured":true}])"));
  auto listed = home.run(client.list_personal_keys("b"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].configured);

  // An id with a "/" or ".." stays one path segment.
  home.gw().on("PUT", "/v1/me/provider-credentials/a%2F..%2Fb%20c",
               json(200, R"({"credential":"a/../b c","configured":true,"label":"mine"})"));
  // The id "a/../b c" has to travel as a%2F..%2Fb%20c: both slashes and the space are escaped, the
  // dots are left as they are. The reply is registered under that escaped path, while the
  // credential in its body is the plain id.
  auto stored = home.run(client.set_personal_key("a/../b c", {"sk-secret", "mine"}, "b"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->label, "mine");
  EXPECT_EQ(last().body, R"({"api_key":"sk-secret","label":"mine"})");

  home.gw().on("DELETE", "/v1/me/provider-credentials/openai", Reply::text(200, ""));
  EXPECT_TRUE(home.run(client.delete_personal_key("openai", "b")));
  // Deleting a key that does not exist is reported as an error, not taken as already done. The
  // label names the endpoint only and leaves out the key id.
  home.gw().on("DELETE", "/v1/me/provider-credentials/openai", json(404, R"({"message":"no such key"})"));
  auto gone = home.run(client.delete_personal_key("openai", "b"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "gateway returned status 404 Not Found from provider-credentials: no such key");
}

// The statuses drive the join and the providers only fill in `endpoints`. Four statuses, two of
// them for "anthropic", must give three rows, the first labelled "first". Of the four providers,
// three name "anthropic" and take a personal key, but "anthropic-eu" occurs twice, so the row
// lists two endpoints. "openai" keeps its row with no endpoints because its only provider has the
// flag off.
TEST(PersonalKeyRows, JoinsStatusesWithTheProvidersThatTakeAPersonalKey) {
  auto status = [](std::string id, std::optional<std::string> label = std::nullopt) {
    profile::ProviderCredentialStatus s;
    s.credential = std::move(id);
    s.label = std::move(label);
    return s;
  };
  auto provider = [](std::string name, std::string credential, bool personal) {
    profile::ProviderHealth p;
    p.name = std::move(name);
    p.credential = std::move(credential);
    p.personal_key = personal;
    return p;
  };
  const std::vector providers = {provider("anthropic-eu", "anthropic", true), provider("openai", "openai", false),
                                 provider("anthropic-us", "anthropic", true),
                                 provider("anthropic-eu", "anthropic", true)};
  auto rows = pk::personal_key_rows(
      {status("anthropic", "first"), status("openai"), status("anthropic", "second"), status("unused")}, providers);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status.label, "first");
  EXPECT_EQ(rows[0].endpoints, (std::vector<std::string>{"anthropic-eu", "anthropic-us"}));
  EXPECT_TRUE(rows[1].endpoints.empty());  // its provider takes no personal key
  EXPECT_TRUE(rows[2].endpoints.empty());
  // A row is written flat, with the status members beside `endpoints` and not nested under
  // `status`. The unset label is left out altogether, while an empty endpoint list is still
  // written as [].
  EXPECT_EQ(veltranquist_json::to_string(rows[1]), R"({"credential":"openai","configured":false,"endpoints":[]})");
  EXPECT_EQ(veltranquist_json::to_string(pk::personal_key_rows({}, providers)), "[]");
}

TEST_F(GatewayAccountTest, HealthAndReleaseLookup) {
  home.gw().on("GET", "/health", Reply::text(503, ""));
  auto down = home.run(client.health());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "gateway returned status 503 Service Unavailable from health: no response body");
  // The health call takes no bearer and must not send one. As the next reply shows, any body will
  // do when the status is 200.
  EXPECT_FALSE(last().header("authorization"));
  home.gw().on("GET", "/health", Reply::text(200, "anything"));
  EXPECT_TRUE(home.run(client.health()));

  // The reply is registered without a query and has to answer both targets below. Asking for a
  // refresh adds `refresh=true` and a no-cache header; otherwise the parameter is left out, not
  // sent as false.
  home.gw().on("GET", "/v1/bridge/latest", json(200, R"({"version":"1.2.3","sha256":"ab","size":10})"));
  auto fresh = home.run(client.fetch_latest_release("macos", true, "b"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->version, "1.2.3");
  EXPECT_EQ(last().target, "/v1/bridge/latest?platform=macos&refresh=true");
  EXPECT_EQ(last().header("cache-control"), "no-cache");
  ASSERT_TRUE(home.run(client.fetch_latest_release("macos", false, "b")));
  EXPECT_EQ(last().target, "/v1/bridge/latest?platform=macos");

  // The version alone does not make a release: without the hash and size the answer must fail to
  // decode.
  home.gw().on("GET", "/v1/bridge/latest", json(200, R"({"version":"1.2.3"})"));
  auto bad = home.run(client.fetch_latest_release("macos", false, "b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::ReleaseDecode);
}

}  // namespace

namespace {

// The demo's gateway answers every account call the bridge makes with records it reads.
TEST_F(GatewayAccountTest, TheTestGatewaysAccountAnswersDecode) {
  // The email and model passed in come back through the client's own decoders, so a change to a
  // record that is not matched in these canned answers fails here.
  vq_test_gateway::bridge::serve_account(home.gw(), {.email = "demo@quenvar.example", .model = "m-1"});
  EXPECT_TRUE(home.run(client.health()));
  auto who = home.run(client.fetch_whoami("b"));
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->email, "demo@quenvar.example");
  auto prof = home.run(client.fetch_bridge_profile("b"));
  ASSERT_TRUE(prof) << prof.error().message();
  EXPECT_EQ(prof->default_model, "m-1");
  EXPECT_EQ(prof->inference_gateway_base_url, home.origin());
  auto usage = home.run(client.fetch_profile_usage("b"));
  ASSERT_TRUE(usage) << usage.error().message();
  // `at(0)` throws on an empty list, which gtest reports as a failure, where indexing would read
  // past the end.
  EXPECT_EQ(usage->top_models.at(0).model, "m-1");
}

}  // namespace
