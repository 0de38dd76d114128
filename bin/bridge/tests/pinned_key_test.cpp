/*
 * Checks how a gateway's signing key gets pinned, from choosing between a policy record and an
 * operator record to writing an operator pin into the config file. Some tests hand ready-made
 * records straight to the resolver, while others feed policy JSON or a read error through an
 * in-memory reader. The persist tests use a real file in a temporary directory, reached through an
 * environment variable. Resolving has two layers of result: an outer one that holds an error on
 * failure, and inside it a state of Pinned, Stale or NotPinned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace t = veltranquist_bridge::config::trust;
namespace cfg = veltranquist_bridge::config;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::TempDir;

namespace {

// The two keys differ so that comparing the resolved key shows which record won.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kOtherKey = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";

// Dereferences the result of create unchecked, so the gateway and key must be ones it accepts.
// Tests of refused input pass raw text to the function under test instead.
t::TrustRecord pin(const std::string& gw, const std::string& key, t::PinSource s) {
  return *t::TrustRecord::create(gw, key, s);
}

// Ignores its argument and returns the same value on each call. It cannot produce the error arm,
// so the test for an unreadable policy supplies its own lambda.
t::PolicyReader policy_value(std::optional<std::string> v) {
  return [v](const std::string&) -> std::expected<std::optional<std::string>, std::string> { return v; };
}

}  // namespace

TEST(PinnedKey, ResolutionTable) {
  auto policy_here = pin("https://gw.example", kKey, t::PinSource::Policy);
  auto policy_elsewhere = pin("https://other.example", kKey, t::PinSource::Policy);
  auto operator_here = pin("https://gw.example", kOtherKey, t::PinSource::Operator);
  auto operator_elsewhere = pin("https://other.example", kOtherKey, t::PinSource::Operator);

  // Both records match despite the trailing slash on the configured URL; the policy record wins,
  // and from_config is false because the operator record was not used.
  auto both = t::resolve_pinned_pubkey_state(policy_here, operator_here, "https://gw.example/");
  ASSERT_TRUE(both);
  auto* p = std::get_if<t::Pinned>(&*both);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->record.key.as_str(), kKey);
  EXPECT_FALSE(p->from_config);

  auto only_operator = t::resolve_pinned_pubkey_state(std::nullopt, operator_here, "https://gw.example");
  ASSERT_TRUE(only_operator);
  ASSERT_TRUE(std::get_if<t::Pinned>(&*only_operator));
  EXPECT_TRUE(std::get<t::Pinned>(*only_operator).from_config);

  // A policy pin for another gateway gives Stale even though the operator pin matches: the
  // operator pin is no fallback for a mismatched policy.
  auto stale = t::resolve_pinned_pubkey_state(policy_elsewhere, operator_here, "https://gw.example");
  ASSERT_TRUE(stale);
  auto* s = std::get_if<t::Stale>(&*stale);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pinned.as_str(), "https://other.example");
  EXPECT_EQ(s->configured.as_str(), "https://gw.example");

  // The capture has to exist before the next call, whose log message is counted below.
  veltranquist_bridge::obs::capture::Capture capture;
  // Unlike a policy pin, an operator pin for another gateway counts as no pin, and one message
  // says so.
  auto none = t::resolve_pinned_pubkey_state(std::nullopt, operator_elsewhere, "https://gw.example");
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get_if<t::NotPinned>(&*none));
  EXPECT_EQ(
      capture.with_message("operator pin names another gateway; it is not in effect for the configured gateway").size(),
      1u);

  auto empty = t::resolve_pinned_pubkey_state(std::nullopt, std::nullopt, "https://gw.example");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get_if<t::NotPinned>(&*empty));
}

TEST(PinnedKey, PinForTheSameGatewayWrittenAnotherWayIsInEffect) {
  // In the first pair "." drops out and "b/.." cancels, leaving /a/c. Port 0443 is 443, the https
  // default, so it equals no port. The last pair puts the odd spelling on the configured side, so
  // both sides need normalising.
  const std::pair<const char*, const char*> cases[] = {
      {"https://gw.example/a/./b/../c", "https://gw.example/a/c"},
      {"https://gw.example:0443", "https://gw.example"},
      {"https://gw.example", "https://gw.example:0443/"},
  };
  for (const auto& [pinned, configured] : cases) {
    // A failed match would show as Stale for a policy pin and NotPinned for an operator pin, so
    // requiring Pinned catches either.
    for (auto source : {t::PinSource::Policy, t::PinSource::Operator}) {
      auto p = pin(pinned, kKey, source);
      auto state = source == t::PinSource::Policy ? t::resolve_pinned_pubkey_state(p, std::nullopt, configured)
                                                  : t::resolve_pinned_pubkey_state(std::nullopt, p, configured);
      ASSERT_TRUE(state) << pinned;
      EXPECT_TRUE(std::holds_alternative<t::Pinned>(*state)) << pinned << " against " << configured;
    }
  }
}

TEST(PinnedKey, PolicyValueErrorsAreNotIgnored) {
  cfg::Config c;
  // This operator pin matches the gateway, so quietly falling back to it would turn the failures
  // below into successes.
  c.sync = cfg::SyncConfig{pin("https://gw.example", kKey, t::PinSource::Operator)};
  auto bad = t::pinned_pubkey_state_for(c, "https://gw.example", policy_value(std::string("not json")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, t::TrustError::Kind::InvalidPolicy);
  // A gateway the record refuses is reported before a key that is missing after it.
  auto shape = t::pinned_pubkey_state_for(
      c, "https://gw.example", policy_value(std::string(R"({"gateway":"ftp://gw.example","source":"policy"})")));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind, t::TrustError::Kind::InvalidPolicy);
  EXPECT_NE(shape.error().message().find("signing trust requires an HTTP(S) gateway"), std::string::npos)
      << shape.error().message();
  // A managed gateway must be a valid URL as written, not only once normalised.
  auto empty_port = t::pinned_pubkey_state_for(
      c, "https://gw.example",
      policy_value(R"({"gateway":"https://gw.example:","key":")" + kOtherKey + R"(","source":"policy"})"));
  ASSERT_FALSE(empty_port);
  EXPECT_EQ(empty_port.error().kind, t::TrustError::Kind::GatewayInvalid);
  EXPECT_EQ(empty_port.error().message(),
            "signing trust gateway is not a valid URL: ValidatedUrl: port cannot be empty when ':' is present");
  // The policy carries kOtherKey and the operator pin kKey, so the key check proves the policy
  // record was used.
  auto good = t::pinned_pubkey_state_for(
      c, "https://gw.example",
      policy_value(R"({"gateway":"https://gw.example","key":")" + kOtherKey + R"(","source":"policy"})"));
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(std::get<t::Pinned>(*good).record.key.as_str(), kOtherKey);
  // A policy key that is not a key is reported once the pin is in effect.
  auto broken = t::pinned_pubkey_state_for(
      c, "https://gw.example", policy_value(R"({"gateway":"https://gw.example","key":"AAAA","source":"policy"})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, t::TrustError::Kind::KeyLength);
}

TEST(PinnedKey, UnreadableManagedPolicyIsAnErrorNotAnAbsentPin) {
  // A managed pin that cannot be read must not let the operator pin, or no pin, stand in for it.
  cfg::Config c;
  c.sync = cfg::SyncConfig{pin("https://gw.example", kKey, t::PinSource::Operator)};
  // Returns the error arm, which is distinct from a successful read that finds no value.
  auto unreadable = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected(std::string("config store: permission denied"));
  };
  auto state = t::pinned_pubkey_state_for(c, "https://gw.example", unreadable);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, t::TrustError::Kind::Store);
  EXPECT_EQ(state.error().message(), "config store: permission denied");

  // With no operator pin either, the read error must still surface instead of NotPinned.
  auto unpinned = t::pinned_pubkey_state_for(cfg::Config{}, "https://gw.example", unreadable);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, t::TrustError::Kind::Store);
}

TEST(PinnedKey, PersistOperatorPin) {
  TempDir d;
  auto path = d / "c.toml";
  ScopedEnv env("QJ_BRIDGE_CONFIG", path.string());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call.
  std::ofstream(path) << "gateway_url = \"https://gw.example/\" # mine\n";
  // The host differs in case and the file's URL has a trailing slash, yet both name the same
  // gateway, so the pin is written.
  ASSERT_TRUE(t::persist_pinned_pubkey("https://GW.example", kKey));
  auto loaded = cfg::read();
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->sync && loaded->sync->trust);
  EXPECT_EQ(loaded->sync->trust->key.as_str(), kKey);
  EXPECT_EQ(loaded->sync->trust->source, t::PinSource::Operator);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // The original line, trailing remark included, must survive at the top of the file, with the pin
  // added after it.
  EXPECT_TRUE(text.str().starts_with("gateway_url = \"https://gw.example/\" # mine\n")) << text.str();

  std::string before = text.str();
  // The file still names gw.example, so a pin for another gateway is refused and the file must
  // stay byte for byte the same.
  auto changed = t::persist_pinned_pubkey("https://elsewhere.example", kKey);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, t::TrustError::Kind::Write);
  EXPECT_NE(changed.error().message().find("gateway changed while signing trust was being established"),
            std::string::npos)
      << changed.error().message();
  std::stringstream after;
  after << std::ifstream(path).rdbuf();
  EXPECT_EQ(after.str(), before);
  // The gateway matches here, which leaves the key as the reason for refusal.
  EXPECT_EQ(t::persist_pinned_pubkey("https://gw.example", "AAAA").error().kind, t::TrustError::Kind::KeyLength);
}

TEST(PinnedKey, PersistRefusesAGatewayThatIsNotText) {
  TempDir d;
  auto path = d / "c.toml";
  ScopedEnv env("QJ_BRIDGE_CONFIG", path.string());
  // Not the brand default: a non-text gateway_url is the empty text, which anchors nothing.
  std::ofstream(path) << "gateway_url = 5\n";
  auto r = t::persist_pinned_pubkey("http://127.0.0.1:8080", kKey);
  ASSERT_FALSE(r);
  // The two spaces after "gateway" are deliberate: the empty gateway text sits between them.
  EXPECT_TRUE(r.error().message().starts_with("configured gateway  cannot anchor signing trust: "))
      << r.error().message();
  std::stringstream after;
  after << std::ifstream(path).rdbuf();
  EXPECT_EQ(after.str(), "gateway_url = 5\n");
}
