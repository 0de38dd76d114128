// The catalog, drive and profile payloads as the page receives them: every key
// written (optional ones as null), the catalog and drive verdicts, and the
// conversions from the catalog groups and the drive status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/wire/catalog.hpp>
#include <veltranquist_bridge/wire/drive.hpp>
#include <veltranquist_bridge/wire/profile.hpp>
#include <veltranquist_json/codec.hpp>

namespace {

namespace vb = veltranquist_bridge;
namespace cat = vb::wire::catalog;
namespace dw = vb::wire::drive;
using vb::gateway::model_view::CatalogGroup;
using vb::verdict::CatalogCode;
using vb::verdict::DriveCode;
using vb::verdict::Tone;
using veltranquist_json::to_string;
using veltranquist_models::providers::ClientFamily;

// The fields are set by name, so configured can come before the issue here although the struct
// lists it last. Groups without a problem leave the issue out, and it is written as null.
CatalogGroup group(std::string name, std::vector<ClientFamily> clients, std::vector<std::string> models,
                   bool configured, std::optional<std::string> issue = std::nullopt) {
  return {.name = std::move(name),
          .clients = std::move(clients),
          .models = std::move(models),
          .config_issue = std::move(issue),
          .configured = configured};
}

const cat::CatalogFreshnessPayload kUnknown{cat::CatalogFreshnessPayload::Unknown{}};
const cat::CatalogFreshnessPayload kFresh{cat::CatalogFreshnessPayload::Fresh{}};
// Both values reappear in the JSON expected below, as since_unix and error.
const cat::CatalogFreshnessPayload kStale{
    cat::CatalogFreshnessPayload::Stale{.since_unix = 1700, .error = "timed out"}};

// The total counts models of configured groups only: two from Anthropic and one from Gateway make
// 3, and the one in Unset is left out. The desktop list is narrower still, taking just the models
// of configured groups that serve Claude, so gpt-x is missing from it. All three groups stay in
// the provider list, which is where the page finds the reason a group is not configured.
TEST(GuiCatalogPayload, ProvidersTotalDesktopModelsAndVerdict) {
  const std::vector<CatalogGroup> groups{
      group("Anthropic", {ClientFamily::Claude}, {"claude-a", "claude-b"}, true),
      group("Gateway", {ClientFamily::OpenAI, ClientFamily::Gemini}, {"gpt-x"}, true),
      group("Unset", {ClientFamily::Claude}, {"claude-z"}, false, "no key"),
  };
  const cat::InferenceCatalogPayload payload(groups, kFresh, 1234);
  // Comparing the whole string fixes the order of the keys and the nulls as well as the values.
  EXPECT_EQ(
      to_string(payload),
      R"({"providers":[)"
      R"({"name":"Anthropic","clients":["claude"],"configured":true,"models":["claude-a","claude-b"],"config_issue":null},)"
      R"({"name":"Gateway","clients":["openai","gemini"],"configured":true,"models":["gpt-x"],"config_issue":null},)"
      R"({"name":"Unset","clients":["claude"],"configured":false,"models":["claude-z"],"config_issue":"no key"}],)"
      R"("total":3,"desktop_models":["claude-a","claude-b"],"freshness":{"state":"fresh"},)"
      R"("verdict":{"tone":"ok","code":"ready"},"fetched_at_unix":1234})");
}

// The count matters only when the catalog is fresh, where 0 means Empty and 1 is already Ready.
// Unknown and stale are each tried with and without models to show that the number changes
// nothing.
TEST(GuiCatalogPayload, VerdictFollowsFreshnessThenTheCount) {
  struct Case {
    const cat::CatalogFreshnessPayload* freshness;
    std::uint64_t total;
    Tone tone;
    CatalogCode code;
  };
  const Case cases[] = {
      {&kUnknown, 0, Tone::Unknown, CatalogCode::Waiting}, {&kUnknown, 5, Tone::Unknown, CatalogCode::Waiting},
      {&kFresh, 0, Tone::Warn, CatalogCode::Empty},        {&kFresh, 1, Tone::Ok, CatalogCode::Ready},
      {&kStale, 0, Tone::Warn, CatalogCode::Stale},        {&kStale, 9, Tone::Warn, CatalogCode::Stale},
  };
  for (const auto& c : cases) {
    const auto v = c.freshness->verdict(c.total);
    EXPECT_EQ(v.tone, c.tone) << to_string(*c.freshness) << " " << c.total;
    EXPECT_EQ(v.code, c.code) << to_string(*c.freshness) << " " << c.total;
  }
}

TEST(GuiCatalogPayload, UnconfiguredModelsCountForNothingAndStaleShowsItsError) {
  // Two ways to reach a total of 0: Off has two models but is not configured, and Empty is
  // configured but has no models.
  const std::vector<CatalogGroup> groups{group("Off", {ClientFamily::OpenAI}, {"m1", "m2"}, false),
                                         group("Empty", {ClientFamily::Claude}, {}, true)};
  const cat::InferenceCatalogPayload fresh(groups, kFresh, std::nullopt);
  EXPECT_EQ(fresh.total, 0u);
  EXPECT_EQ(to_string(fresh.verdict), R"({"tone":"warn","code":"empty"})");
  EXPECT_NE(to_string(fresh).find(R"("fetched_at_unix":null)"), std::string::npos);

  // The total is 0 here too, yet the verdict is stale, not empty. An old catalog is reported as
  // such before its count is looked at.
  const cat::InferenceCatalogPayload stale(groups, kStale, 1600);
  EXPECT_EQ(to_string(stale.freshness), R"({"state":"stale","since_unix":1700,"error":"timed out"})");
  EXPECT_EQ(to_string(stale.verdict), R"({"tone":"warn","code":"stale"})");
  // With no groups at all the lists are written as empty arrays, and only the fetch time is null.
  EXPECT_EQ(to_string(cat::InferenceCatalogPayload({}, kUnknown, std::nullopt)),
            R"({"providers":[],"total":0,"desktop_models":[],"freshness":{"state":"unknown"},)"
            R"("verdict":{"tone":"unknown","code":"waiting"},"fetched_at_unix":null})");
}

// A status that counts as synced: the drive is on, one cycle has finished, and there are no
// errors, conflicts or uploads. Tests change single fields from here.
vb::drive::DriveStatus enabled_status() {
  vb::drive::DriveStatus status;
  status.server_enabled = true;
  status.synced_at = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  return status;
}

// The rules rank as off, error, conflicts, pending, synced. The first three rows keep the
// lower-ranked conditions true, so each proves that its rule wins and not merely that it applies.
// In the first row, for example, an error, a conflict and an upload are all present and the code
// is still Off.
TEST(GuiDrivePayload, CodeTakesTheFirstMatchingRule) {
  struct Case {
    std::string what;
    bool enabled;
    bool error;
    bool conflict;
    std::uint64_t pending;
    bool synced;
    DriveCode code;
    Tone tone;
  };
  const Case cases[] = {
      {"off even with an error", false, true, true, 1, true, DriveCode::Off, Tone::Unknown},
      {"error over conflicts", true, true, true, 1, true, DriveCode::Error, Tone::Err},
      {"conflicts over pending", true, false, true, 1, true, DriveCode::Conflicts, Tone::Warn},
      {"pending uploads", true, false, false, 2, true, DriveCode::Pending, Tone::Probing},
      {"no cycle finished yet", true, false, false, 0, false, DriveCode::Pending, Tone::Probing},
      {"synced", true, false, false, 0, true, DriveCode::Synced, Tone::Ok},
  };
  for (const auto& c : cases) {
    auto status = enabled_status();
    status.server_enabled = c.enabled;
    if (c.error) status.last_error = "boom";
    if (c.conflict) status.conflicts.push_back({});
    status.pending_uploads = c.pending;
    // Without a sync time the status is Pending even with no uploads waiting, since no cycle has
    // finished yet.
    if (!c.synced) status.synced_at.reset();
    EXPECT_EQ(dw::code_of(status), c.code) << c.what;
    // The payload must carry the same code as code_of, and the tone is checked only here.
    const auto payload = dw::DriveStatusPayload::from(status);
    EXPECT_EQ(payload.verdict.code, c.code) << c.what;
    EXPECT_EQ(payload.verdict.tone, c.tone) << c.what;
  }
}

TEST(GuiDrivePayload, ConvertsConflictsEditorsAndSaturatesCounts) {
  namespace docs = veltranquist_models::documents::drive;
  auto status = enabled_status();
  status.root = "/home/u/Drive";
  // Too large for the 32-bit count in the payload, whose limit is 4294967295. The value has to
  // stop at that limit; a plain narrowing would wrap it to 705032704.
  status.pending_uploads = 5'000'000'000ULL;
  vb::drive::state::ConflictNotice conflict;
  conflict.path = "notes/a.md";
  conflict.sibling = "notes/a (conflict).md";
  conflict.head_revision_id =
      veltranquist_identifiers::DocumentRevisionId::try_new("11111111-2222-4333-8444-555555555555").value();
  conflict.detected_at.instant.seconds = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  status.conflicts.push_back(conflict);
  vb::drive::EditorPresence editing;
  editing.document_id = veltranquist_identifiers::DocumentId::try_new("aaaaaaaa-2222-4333-8444-555555555555").value();
  editing.user_id = veltranquist_identifiers::UserId::try_new("user-1").value();
  editing.path = "notes/a.md";
  // The half second is dropped: 1700000001500 ms is written as 1700000001 s.
  editing.seen_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000001500));
  editing.state = docs::PresenceState::Editing;
  // A copy that differs only in its state and its missing path. It is listed with a null path and
  // editing false, and it does not raise editing_count, which stays at 1.
  vb::drive::EditorPresence viewing = editing;
  viewing.path.reset();
  viewing.state = docs::PresenceState::Viewing;
  status.editors = {editing, viewing};

  // The verdict is conflicts although uploads are pending as well, in line with the ranking of the
  // rules.
  EXPECT_EQ(
      to_string(dw::DriveStatusPayload::from(status)),
      R"({"verdict":{"tone":"warn","code":"conflicts"},"root":"/home/u/Drive","synced_at_unix":1000,)"
      R"("pending_uploads":4294967295,"editing_count":1,)"
      R"("conflicts":[{"path":"notes/a.md","sibling":"notes/a (conflict).md",)"
      R"("head_revision_id":"11111111-2222-4333-8444-555555555555","detected_at_unix":1700000000}],)"
      R"("editors":[{"document_id":"aaaaaaaa-2222-4333-8444-555555555555","path":"notes/a.md","user_id":"user-1",)"
      R"("editing":true,"seen_at_unix":1700000001},)"
      R"({"document_id":"aaaaaaaa-2222-4333-8444-555555555555","path":null,"user_id":"user-1",)"
      R"("editing":false,"seen_at_unix":1700000001}],"last_error":null})");
}

// Missing single values are written as null, while the lists are empty arrays and the counts 0, so
// the page finds every key even before the drive has been switched on.
TEST(GuiDrivePayload, DefaultStatusIsOffWithNulls) {
  EXPECT_EQ(to_string(dw::DriveStatusPayload::from(vb::drive::DriveStatus{})),
            R"({"verdict":{"tone":"unknown","code":"off"},"root":null,"synced_at_unix":null,"pending_uploads":0,)"
            R"("editing_count":0,"conflicts":[],"editors":[],"last_error":null})");
}

// Only gateway and identity are spelled out in full. The expected text for bridge_profile and
// usage comes from their own serialisation, so this checks that they are passed on unchanged and
// in the right place, not which keys they have.
TEST(GuiProfilePayload, EveryIdentityKeyIsWrittenAndTheRecordsPassThrough) {
  vb::wire::profile::ProfileView view;
  view.gateway = "https://gw.example";
  view.identity.email = "a@example.test";
  view.identity.roles = {"admin"};
  view.identity.token_length = 40;
  view.bridge_profile.inference_gateway_base_url = "https://gw.example/v1";
  view.bridge_profile.auth_scheme = "bearer";
  EXPECT_EQ(to_string(view),
            R"({"gateway":"https://gw.example","identity":{"email":"a@example.test","user_id":null,"tenant_id":null,)"
            R"("display_name":null,"provider":null,"roles":["admin"],"exp_unix":null,"verified_at_unix":null,)"
            R"("token_length":40,"token_ttl_seconds":null,"extra":{}},"bridge_profile":)" +
                to_string(view.bridge_profile) + R"(,"usage":)" + to_string(view.usage) + "}");

  // The keys go in as zeta, then alpha, and come out sorted, so the text does not depend on the
  // order in which they were added. A nested object is kept as it is.
  view.identity.extra["zeta"] = 1;
  view.identity.extra["alpha"] = boost::json::value{{"k", "v"}};
  EXPECT_NE(to_string(view.identity).find(R"("extra":{"alpha":{"k":"v"},"zeta":1})"), std::string::npos);
}

}  // namespace
