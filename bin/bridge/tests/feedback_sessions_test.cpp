// Agent sessions in forwarded requests, the ledger the heartbeat flushes, and
// the device evidence on forwarded hooks.
#include <gtest/gtest.h>

#include <string>

#include <veltranquist_bridge/feedback/hooks.hpp>
#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/feedback/sessions.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "feedback_test_support.hpp"
#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fb = veltranquist_bridge::feedback;
namespace fs = veltranquist_bridge::feedback::sessions;
using fb::FeedbackError;
using vb::gateway::http::Headers;
using vb::testing::HoldsError;
using vb::testing::IsOk;
using veltranquist_models::HostKind;
using veltranquist_models::feedback::EvaluatorClient;

namespace {
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
}

// Codex turn metadata goes before the plain thread id, and when it is present but unreadable there
// is no fallback: the case with "nope" finds no session although "t-2" stands beside it. Two
// headers that disagree also give none. An OpenCode id in canonical lower case is kept, and other
// text is turned into a UUID by session_uuid. Ids have at most 512 bytes and no line feed. Without
// a known host the user agent decides.
TEST(FeedbackNativeSession, RecognisesEachAgentsSession) {
  struct Case {
    const char* name;
    std::optional<HostKind> host;
    Headers headers;
    std::string body;
    std::optional<std::string> id;  // none: no session
    // The client is compared only where a session is expected, so the cases without one can leave
    // this default.
    EvaluatorClient client = EvaluatorClient::ClaudeCode;
  } cases[] = {
      {"opencode canonical",
       HostKind::OpenCode,
       {{"x-opencode-session", kUuid}},
       "{}",
       kUuid,
       EvaluatorClient::OpenCode},
      {"opencode upper case is a name",
       HostKind::OpenCodeCli,
       {{"x-opencode-session", "0F8FAD5B-D9CB-469F-A165-70867728950E"}},
       "{}",
       fb::opencode_session::session_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E").to_string(),
       EvaluatorClient::OpenCode},
      {"opencode name with spaces",
       HostKind::OpenCode,
       {{"x-opencode-session", "my session"}},
       "{}",
       fb::opencode_session::session_uuid("my session").to_string(),
       EvaluatorClient::OpenCode},
      {"opencode without header", HostKind::OpenCode, {}, "{}", std::nullopt},
      {"codex turn metadata",
       HostKind::Codex,
       {},
       R"({"client_metadata":{"x-codex-turn-metadata":"{\"thread_id\":\"t-1\"}","thread_id":"t-2"}})",
       "t-1",
       EvaluatorClient::Codex},
      {"codex metadata not json",
       HostKind::Codex,
       {},
       R"({"client_metadata":{"x-codex-turn-metadata":"nope","thread_id":"t-2"}})",
       std::nullopt},
      {"codex thread id",
       HostKind::CodexCli,
       {},
       R"({"client_metadata":{"thread_id":"t-2"}})",
       "t-2",
       EvaluatorClient::Codex},
      {"codex same headers",
       HostKind::Codex,
       {{"session-id", "s"}, {"session_id", "s"}},
       "{}",
       "s",
       EvaluatorClient::Codex},
      {"codex differing headers", HostKind::Codex, {{"session-id", "s"}, {"session_id", "t"}}, "{}", std::nullopt},
      // Latin-1 bytes in the header: not text, and never a session the outbox would refuse on every flush.
      {"codex header not text", HostKind::Codex, {{"session-id", "caf\xe9"}}, "{}", std::nullopt},
      {"hermes", HostKind::Hermes, {}, R"({"session_id":"h-1"})", "h-1", EvaluatorClient::Hermes},
      {"hermes 512 bytes",
       HostKind::Hermes,
       {},
       R"({"session_id":")" + std::string(512, 'h') + "\"}",
       std::string(512, 'h'),
       EvaluatorClient::Hermes},
      {"hermes 513 bytes", HostKind::Hermes, {}, R"({"session_id":")" + std::string(513, 'h') + "\"}", std::nullopt},
      {"hermes line feed", HostKind::Hermes, {}, R"({"session_id":"a\nb"})", std::nullopt},
      {"claude code by user agent",
       std::nullopt,
       {{"user-agent", "claude-cli/2.0.1 (external)"}},
       R"({"metadata":{"user_id":"{\"device_id\":\"d\",\"session_id\":\")" + kUuid + R"(\"}"}})",
       kUuid},
      {"unknown agent", std::nullopt, {{"user-agent", "curl/8"}}, R"({"session_id":"x"})", std::nullopt},
      {"not an object", HostKind::Hermes, {}, "[1]", std::nullopt},
      {"repeated member: the last counts",
       HostKind::Hermes,
       {},
       R"({"session_id":"first","session_id":"last"})",
       "last",
       EvaluatorClient::Hermes},
      {"metadata not an object", HostKind::ClaudeCode, {}, R"({"metadata":["user_id"]})", std::nullopt},
  };
  // The body as text, and as the document the proxy has parsed already: the same answer.
  for (const bool preparsed : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (preparsed ? " (parsed)" : "");
      auto doc = veltranquist_json::Document::parse(c.body);
      ASSERT_TRUE(doc) << name;
      // A null document makes the function work from the body text; otherwise it gets the parsed
      // form. Both have to agree even on a repeated member, where the last one counts.
      auto s = fs::native_session(c.host, c.headers, c.body, preparsed ? &*doc : nullptr);
      if (!c.id) {
        EXPECT_EQ(s, std::nullopt) << name;
        // Finding no session is the full result for this case, and there is no id or client to
        // compare.
        continue;
      }
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->id.as_str(), *c.id) << name;
      EXPECT_EQ(s->client, c.client) << name;
    }
  }
}

TEST(FeedbackNativeSession, LedgerFlushKeepsWhatCouldNotBeQueued) {
  vb::fsutil_test::TempDir dir;
  fs::NativeSessionLedger ledger;
  ASSERT_THAT(ledger.observe(HostKind::Hermes, {}, R"({"session_id":"a"})"), IsOk());
  ASSERT_THAT(ledger.observe(HostKind::Hermes, {}, R"({"session_id":"a"})"), IsOk());
  ASSERT_THAT(ledger.observe(HostKind::Hermes, {}, R"({"session_id":"b"})"), IsOk());
  ASSERT_THAT(ledger.observe(HostKind::Hermes, {}, "not json"), IsOk());
  // Five things are settled here at once: "a" counts once though seen twice, "b" is the second
  // pair, and the body that is not JSON is accepted without an error and adds nothing.
  EXPECT_EQ(ledger.size(), 2u);

  // Without an enrolment there is no outbox to write to. The flush fails and keeps both pairs, so
  // sessions seen before enrolment are not lost.
  EXPECT_THAT(ledger.flush_in(dir.path(), "https://gw.example"), HoldsError<FeedbackError::EnrollmentRequired>());
  EXPECT_EQ(ledger.size(), 2u);

  auto e = vb::feedback_test::enrollment();
  ASSERT_THAT(e.save(dir.path()), IsOk());
  // An outbox that cannot be written keeps the pairs for the next flush.
  const auto box_path = fb::Outbox::of(e, dir.path()).path();
  // A directory at the outbox path makes each write fail while the enrolment itself is valid, so
  // this reaches a later step of the flush than the check above.
  std::filesystem::create_directories(box_path);
  EXPECT_FALSE(ledger.flush_in(dir.path(), "https://gw.example"));
  EXPECT_EQ(ledger.size(), 2u);
  std::filesystem::remove(box_path);

  ASSERT_THAT(ledger.flush_in(dir.path(), "https://gw.example"), IsOk());
  // A pair leaves the ledger once it is queued, so the next flush does not send it again.
  EXPECT_EQ(ledger.size(), 0u);
  auto state = fb::Outbox::of(e, dir.path()).read();
  ASSERT_THAT(state, IsOk());
  // The host kind seen in the request has become the evaluator client in the session key; a wrong
  // mapping would file the session under another agent.
  EXPECT_EQ(state->sessions.count(fb::outbox::session_key(EvaluatorClient::Hermes, "a")), 1u);

  // The flush emptied the ledger, so exactly 1,024 new pairs fit. The next one is refused, and no
  // older pair is dropped for it.
  for (int i = 0; i < 1024; ++i)
    ASSERT_THAT(ledger.observe(HostKind::Hermes, {}, R"({"session_id":"s)" + std::to_string(i) + "\"}"), IsOk());
  EXPECT_THAT(ledger.observe(HostKind::Hermes, {}, R"({"session_id":"one-more"})"),
              HoldsError<FeedbackError::OutboxFull>());
}

TEST(FeedbackHooks, DeviceEvidenceComesOnlyFromTheEnrolment) {
  vb::fsutil_test::TempDir dir;
  // The incoming headers already carry device evidence made up by the agent. The headers are
  // returned beside the result, because what remains in them matters even when the call fails.
  auto forwarded = [&](std::optional<std::string_view> host) {
    Headers h{{"x-veltranquist-device-credential", "agent-made"}, {"x-veltranquist-host", "claude-code"}, {"a", "b"}};
    auto r = fb::hooks::authenticate_forwarded_hook_in(dir.path(), "https://gw.example", host, h);
    return std::pair{r, h};
  };
  auto [unenrolled, h1] = forwarded("opencode-cli");
  EXPECT_THAT(unenrolled, HoldsError<FeedbackError::EnrollmentRequired>());
  // The agent's own evidence is removed before the enrolment is looked up, so a failed call does
  // not leave it in the headers to be forwarded.
  EXPECT_FALSE(h1.contains("x-veltranquist-device-credential"));
  EXPECT_FALSE(h1.contains("x-veltranquist-host"));

  ASSERT_THAT(vb::feedback_test::enrollment().save(dir.path()), IsOk());
  auto [ok, h2] = forwarded("opencode-cli");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(h2.get("x-veltranquist-device-credential"), "vqdevcred_abc");
  // The host is given as "opencode-cli" and sent under the gateway's name "open-code". The value
  // comes from the argument and not from the "claude-code" the agent had put there.
  EXPECT_EQ(h2.get("x-veltranquist-host"), "open-code");
  // The header is replaced and not added to: a second value would leave it to the receiver which
  // of the two counts.
  EXPECT_EQ(h2.get_all("x-veltranquist-host").size(), 1u);

  // With no host, or with one that gets no device evidence such as "pi", the call succeeds even
  // though an enrolment exists. The credential is left out, the agent's own is still removed, and
  // unrelated headers pass through.
  for (std::optional<std::string_view> host :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"pi"}}) {
    auto [none, h3] = forwarded(host);
    EXPECT_THAT(none, IsOk());
    EXPECT_FALSE(h3.contains("x-veltranquist-device-credential"));
    EXPECT_EQ(h3.get("a"), "b");
  }
}
