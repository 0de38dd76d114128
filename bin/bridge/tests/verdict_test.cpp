/*
 * Checks the ordering and merging of tones, the text form of the state enums, and the mapping from
 * a probe state to a verdict. Tone is tested first as an ordered scale, then expect_texts runs one
 * shared check over each code enum, and the last tests join the two by comparing a verdict with
 * its expected tone and code. The tests share no state, so they can run in any order. Expected
 * values are written out by hand, so a renamed text, a reordered enumerator or a changed tone
 * fails here.
 */
#include <veltranquist_bridge/verdict.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace v = veltranquist_bridge::verdict;
using v::Tone;

TEST(Tone, OrderAndText) {
  const Tone order[] = {Tone::Ok, Tone::Unknown, Tone::Probing, Tone::Warn, Tone::Err};
  const char* texts[] = {"ok", "unknown", "probing", "warn", "err"};
  // The bound 5 is the length of both arrays, which are read in step: a new tone needs an entry in
  // each and a larger bound.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(order[i].text(), texts[i]);
    EXPECT_EQ(Tone::from_text(texts[i]), order[i]);
    // Comparing neighbours is enough to pin the whole ascending order, which the Worst test then
    // uses for its expected value.
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
  // Parsing is case-sensitive and accepts no aliases: Err is spelled "err", so "error" yields
  // nullopt.
  EXPECT_EQ(Tone::from_text("OK"), std::nullopt);
  EXPECT_EQ(Tone::from_text("error"), std::nullopt);
  EXPECT_EQ(Tone{}, Tone::Ok);
}

TEST(Tone, Worst) {
  const Tone all[] = {Tone::Ok, Tone::Unknown, Tone::Probing, Tone::Warn, Tone::Err};
  for (Tone a : all) {
    for (Tone b : all) {
      const Tone w = Tone::worst(a, b);
      // For Unknown and Warn the expected result is Warn; an equal pair gives that same tone. The
      // swapped call below shows that argument order does not matter.
      EXPECT_EQ(w, a < b ? b : a);
      EXPECT_EQ(w, Tone::worst(b, a));
    }
  }
}

TEST(Tone, FoldTable) {
  struct Case {
    std::vector<Tone> tones;
    // Expected only when the list has no tones. {Ok} with empty set to Warn still folds to Ok, so
    // this value is not a starting point mixed in with the tones.
    Tone empty;
    Tone want;
  };
  const std::vector<Case> cases = {
      {{}, Tone::Warn, Tone::Warn},
      {{}, Tone::Ok, Tone::Ok},
      {{}, Tone::Err, Tone::Err},
      {{Tone::Ok}, Tone::Warn, Tone::Ok},
      {{Tone::Ok, Tone::Ok}, Tone::Err, Tone::Ok},
      {{Tone::Unknown, Tone::Probing}, Tone::Ok, Tone::Probing},
      {{Tone::Probing, Tone::Unknown}, Tone::Ok, Tone::Probing},
      {{Tone::Probing, Tone::Unknown, Tone::Warn}, Tone::Ok, Tone::Warn},
      {{Tone::Err, Tone::Probing, Tone::Unknown, Tone::Warn, Tone::Ok}, Tone::Ok, Tone::Err},
      {{Tone::Ok, Tone::Unknown}, Tone::Err, Tone::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tone::fold(c.tones, c.empty), c.want);
  }
  EXPECT_EQ(Tone::fold({Tone::Ok, Tone::Err}, Tone::Ok), Tone::Err);
}

namespace {

// Requires the values of E to be numbered from 0 without gaps, in the order of texts, and each
// text to convert both ways.
template <class E>
void expect_texts(const std::vector<std::string>& texts) {
  const auto values = v::all_values<E>();
  // A fatal assertion, because the loop indexes values by the length of texts.
  ASSERT_EQ(values.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(values[i]), i);
    EXPECT_EQ(v::to_text(values[i]), texts[i]);
    EXPECT_EQ(v::from_text<E>(texts[i]), values[i]);
  }
  EXPECT_EQ(v::from_text<E>(""), std::nullopt);
  EXPECT_EQ(v::from_text<E>("Unknown-text"), std::nullopt);
  static_assert(sizeof(E) == 1);
}

}  // namespace

// Position matters: "listening" is third, so its enumerator must equal 2. The same text may sit
// elsewhere in another enum, as "unknown" is 0 in ProxyProbeState but 2 in AppInstallState.
TEST(Codes, TextsInDeclarationOrder) {
  expect_texts<v::ProxyProbeState>({"unknown", "unconfigured", "listening", "refused", "timeout", "http-error"});
  expect_texts<v::McpAuthState>({"unknown", "no-servers", "authenticated", "loopback-mismatch", "gateway-unauthorized",
                                 "not-registered", "upstream-error", "proxy-unreachable", "probe-timeout",
                                 "local-error", "protocol-error"});
  expect_texts<v::ProfileCode>({"absent", "partial", "installed", "stale", "unverifiable"});
  expect_texts<v::AppInstallState>({"installed", "not-installed", "unknown"});
  expect_texts<v::ScheduleStatus>({"installed", "not-installed", "unknown"});
  expect_texts<v::ValidationCode>({"healthy", "attention", "failing"});
  expect_texts<v::HealthCode>({"not-checked", "healthy", "attention", "failing"});
  expect_texts<v::GatewayCode>({"unknown", "probing", "reachable", "unreachable"});
  expect_texts<v::OverallCode>(
      {"syncing", "offline", "synced", "needs-approval", "degraded", "ready", "needs-sign-in"});
  expect_texts<v::IdentityCode>({"gateway-unreachable", "verifying", "signed-in", "token-rejected", "signed-out"});
  expect_texts<v::TokenCode>({"missing", "expiring", "valid"});
  expect_texts<v::CatalogCode>({"waiting", "ready", "empty", "stale"});
  expect_texts<v::DriveCode>({"off", "synced", "pending", "conflicts", "error"});
}

TEST(Codes, ProbeTones) {
  using P = v::ProxyProbeState;
  const std::pair<P, Tone> proxy[] = {{P::Unknown, Tone::Unknown}, {P::Unconfigured, Tone::Warn},
                                      {P::Listening, Tone::Ok},    {P::Refused, Tone::Err},
                                      {P::Timeout, Tone::Err},     {P::HttpError, Tone::Err}};
  for (const auto& [state, tone] : proxy) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(v::verdict(state), (v::Verdict<P>{tone, state})) << v::to_text(state);
  }
  using M = v::McpAuthState;
  // Similar names do not imply equal tones: ProbeTimeout is Unknown here, while the proxy's own
  // Timeout above is Err.
  const std::pair<M, Tone> mcp[] = {
      {M::Unknown, Tone::Unknown},      {M::NoServers, Tone::Warn},           {M::Authenticated, Tone::Ok},
      {M::LoopbackMismatch, Tone::Err}, {M::GatewayUnauthorized, Tone::Err},  {M::NotRegistered, Tone::Err},
      {M::UpstreamError, Tone::Err},    {M::ProxyUnreachable, Tone::Unknown}, {M::ProbeTimeout, Tone::Unknown},
      {M::LocalError, Tone::Unknown},   {M::ProtocolError, Tone::Err}};
  for (const auto& [state, tone] : mcp) {
    EXPECT_EQ(v::verdict(state), (v::Verdict<M>{tone, state})) << v::to_text(state);
  }
}

TEST(Verdict, FieldsAreToneThenCode) {
  const auto f = v::fields(v::Verdict<v::ProxyProbeState>{Tone::Ok, v::ProxyProbeState::Listening});
  EXPECT_EQ(f[0].first, "tone");
  EXPECT_EQ(f[0].second, "ok");
  EXPECT_EQ(f[1].first, "code");
  EXPECT_EQ(f[1].second, "listening");
}
