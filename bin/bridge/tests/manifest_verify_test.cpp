// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/gateway/manifest.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/error/pubkey_stale.hpp>
#include <veltranquist_bridge/sync/error/trust.hpp>
#include <veltranquist_bridge/sync/manifest.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_json/codec.hpp>

using veltranquist_bridge::testing::IsOk;

namespace gm = veltranquist_bridge::gateway::manifest;
namespace sm = veltranquist_bridge::sync::manifest;
namespace se = veltranquist_bridge::sync::error;
namespace trust = veltranquist_bridge::config::trust;
namespace b64 = veltranquist_bridge::base64;
using veltranquist_bridge::sync::SyncError;

namespace {

// Serves as an identity only. The key request is faked in these tests, so nothing connects to it.
const std::string kGateway = "https://gw.example";

// The extra text is spliced in right after the opening brace, unchecked. It must be empty or whole
// members with a trailing comma, such as "min_schema_version":3, or the payload stops being JSON.
std::string payload_with(const std::string& extra = "") {
  return R"({)" + extra +
         R"("manifest_version":"2026-01-01T00:00:00Z-0123abcd","issued_at":"2026-01-01T05:00:00Z",)"
         R"("not_before":"2026-01-01T04:59:00Z","user_id":"user-1","plugins":[],)"
         R"("managed_mcp_servers":[],"revocations":[]})";
}

// The keys are random in each process, so expectations have to be derived from pubkey() and sign()
// and cannot be written as literals.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair() {
    // sodium_init returns 1 when the library is already initialized, as happens for the second key
    // pair, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // 32 bytes encode to 44 characters ending in one "=". The unpadded-key case relies on this when
  // it cuts a single character.
  std::string pubkey() const {
    return b64::encode_standard(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  }
  // Signs the exact bytes of the text. The length output is not requested because a detached
  // signature has a fixed size of 64 bytes, which encode to 88 characters ending in "==".
  std::string sign(const std::string& text) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         sk.data());
    return b64::encode_standard(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
};

// Created on first use and then shared by the whole process, so a signature made in one place
// verifies against the key read in another.
const KeyPair& signer() {
  static const KeyPair k;
  return k;
}
// A second valid pair. Its signatures are well formed but come from the wrong key, which separates
// a forgery from a malformed signature.
const KeyPair& stranger() {
  static const KeyPair k;
  return k;
}

// Nothing is checked here, so cases can pass an empty, malformed or foreign signature.
gm::SignedManifestEnvelope envelope(std::string payload, std::string signature) {
  gm::SignedManifestEnvelope e;
  e.payload = std::move(payload);
  e.signature = veltranquist_models::bridge::ids::ManifestSignature(std::move(signature));
  return e;
}

gm::SignedManifestEnvelope signed_envelope(const std::string& payload) {
  return envelope(payload, signer().sign(payload));
}

// Gives correct base64 of n bytes, so a case built with it gets past decoding and fails on the
// length alone.
std::string b64_of(std::size_t n, char fill = 'x') { return b64::encode_standard(std::string(n, fill)); }

// The identity point: a valid encoding of a point of small order.
const std::string kIdentityKey = b64::encode_standard(std::string("\x01", 1) + std::string(31, '\0'));
// R = identity, S = 0 satisfies the cofactorless equation for the identity key;
// only a strict verifier refuses it.
const std::string kIdentitySignature =
    b64::encode_standard(std::string("\x01", 1) + std::string(31, '\0') + std::string(32, '\0'));
// y = 2 has no x on the curve.
const std::string kNotAPoint = b64::encode_standard(std::string("\x02", 1) + std::string(31, '\0'));

}  // namespace

// Expected messages are compared in full, which also fixes the order of the checks: base64 and
// length before the signature itself, and the key before the signature text.
TEST(VerifyEnvelope, Table) {
  const std::string payload = payload_with();
  const std::string good_sig = signer().sign(payload);
  const std::string key = signer().pubkey();
  std::string tampered = payload;
  tampered[tampered.size() - 2] = ' ';  // "[]}" -> "[ }": same JSON shape, one byte changed
  // Drops the brace and puts it back with a line break and two spaces. The JSON value is the same
  // but the bytes are not, so verification must run on the text and not on a parsed form.
  const std::string reindented = "{\n  " + payload.substr(1);

  struct Case {
    const char* name;
    std::string payload;
    std::string signature;
    std::string key;
    std::string error;  // empty: verifies
  };
  // In the URL-safe rows two characters are replaced, so length and padding stay right and only
  // the alphabet is wrong: "-" is character 45, found at offset 0. In the row where both inputs
  // are bad, the key's error is the one reported.
  const std::vector<Case> cases = {
      {"good", payload, good_sig, key, ""},
      {"white_space_around_both", payload, "  " + good_sig + "\n", "\t" + key + " \n", ""},
      {"tampered_payload", tampered, good_sig, key, "signature verification failed: signature error"},
      {"reindented_payload", reindented, good_sig, key, "signature verification failed: signature error"},
      {"wrong_key", payload, good_sig, stranger().pubkey(), "signature verification failed: signature error"},
      {"small_order_key_refused", payload, kIdentitySignature, kIdentityKey,
       "signature verification failed: signature error"},
      {"key_not_a_point", payload, good_sig, kNotAPoint, "pubkey parse: Cannot decompress Edwards point"},
      {"key_url_safe", payload, good_sig, "-_" + key.substr(2), "pubkey base64 decode: Invalid symbol 45, offset 0."},
      {"key_unpadded", payload, good_sig, key.substr(0, key.size() - 1), "pubkey base64 decode: Invalid input length."},
      {"key_31_bytes", payload, good_sig, b64_of(31), "pubkey must be 32 bytes (ed25519), got 31"},
      {"key_and_signature_bad_names_key", payload, "!!", b64_of(33), "pubkey must be 32 bytes (ed25519), got 33"},
      {"signature_url_safe", payload, "-_" + good_sig.substr(2), key,
       "signature base64 decode: Invalid symbol 45, offset 0."},
      {"signature_unpadded", payload, good_sig.substr(0, good_sig.size() - 2), key,
       "signature base64 decode: Invalid input length."},
      {"signature_65_bytes", payload, b64_of(65), key, "signature must be 64 bytes (ed25519), got 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gm::verify_envelope(envelope(c.payload, c.signature), c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Malformed keys and signatures count as signature failures too, not just a signature that
      // does not match.
      EXPECT_TRUE(r.error().is_signature_failure());
    }
  }
}

// The envelope's own JSON escapes are undone before verification. A gateway may therefore escape
// the payload string differently without breaking the signature.
TEST(VerifyEnvelope, SignatureCoversTheUnescapedPayload) {
  const std::string payload = payload_with(R"("diagnostics":["a/b"],)");
  const std::string sig = signer().sign(payload);
  // The same text with "/" escaped inside the envelope's JSON string.
  std::string escaped = payload;
  escaped.replace(escaped.find("a/b"), 3, "a\\u002fb");
  std::string quoted;
  for (char c : escaped) {
    if (c == '"')
      quoted += "\\\"";
    else
      quoted += c;
  }
  auto env = veltranquist_json::from_str<gm::SignedManifestEnvelope>(R"({"payload":")" + quoted + R"(","signature":")" +
                                                                     sig + R"("})");
  ASSERT_THAT(env, IsOk());
  // Shows that decoding restored the original text, so the verification below really covers the
  // unescaped form.
  ASSERT_EQ(env->payload, payload);
  EXPECT_TRUE(gm::verify_envelope(*env, signer().pubkey()));
}

// Decoding does not look at the signature, which is empty here, so a caller must verify first if
// it needs a trusted payload. The expected texts contain the bridge's own version, 0.74.0, and
// must follow when that changes.
TEST(DecodePayload, VersionGate) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: decodes
  };
  // Limits are inclusive: schema 2 and bridge 0.74.0 pass, 3 and 0.75.0 do not. A required version
  // that cannot be read, such as "latest", is refused as if it were newer.
  const std::vector<Case> cases = {
      {"no_version_fields", payload_with(), ""},
      {"schema_2_passes", payload_with(R"("min_schema_version":2,)"), ""},
      {"schema_3_refused", payload_with(R"("min_schema_version":3,)"),
       "manifest requires schema 3 but this bridge supports up to 2; upgrade the bridge"},
      {"own_bridge_version_passes", payload_with(R"("min_bridge_version":"0.74.0",)"), ""},
      {"newer_bridge_refused", payload_with(R"("min_bridge_version":"0.75.0",)"),
       "bridge 0.74.0 is older than the 0.75.0 this gateway requires"},
      {"unreadable_bridge_version", payload_with(R"("min_bridge_version":"latest",)"),
       "bridge 0.74.0 is older than the latest this gateway requires"},
      {"not_json", "nope", "manifest payload parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gm::decode_payload(envelope(c.payload, ""));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      // Compares just the beginning, since the parse error continues with details from the parser.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
      // Keeps version and parse errors apart from signature failures, although they come back as
      // the same error type.
      EXPECT_FALSE(r.error().is_signature_failure());
    }
  }
  // The debug form names the variant and its fields, where the message above is the sentence shown
  // to users.
  auto too_new = gm::decode_payload(envelope(payload_with(R"("min_schema_version":3,)"), ""));
  ASSERT_FALSE(too_new);
  EXPECT_EQ(too_new.error().debug(), "SchemaTooNew { required: 3, supported: 2 }");
}

namespace {

// What the faked pin lookup answers. The two Here values pin the signer's key for the gateway
// being asked about, while StalePolicy reports a pin made for a different one.
enum class Pin { PolicyHere, OperatorHere, None, StalePolicy, Unreadable };

// Stands in for the step's three dependencies and records what the step did with them. The
// functions from deps() capture this object's address, so it must stay in place until the step has
// finished.
struct StepWorld {
  Pin pin = Pin::None;
  // By default the gateway serves the key that signs the good envelopes, so trust on first use
  // succeeds.
  std::string served_key = signer().pubkey();
  int fetches = 0;
  std::vector<std::string> persisted;
  std::optional<trust::TrustError> persist_error;

  // A coroutine frame copies its parameters but not the captures of a lambda. The world is
  // therefore passed as a pointer to a plain function, and the lambda in deps() only calls it.
  static veltranquist_bridge::runtime::Task<std::expected<std::string, SyncError>> serve_key(StepWorld* world) {
    ++world->fetches;
    // The line break imitates a key served as a text line. The step has to strip it, because the
    // tests expect the persisted key without it.
    co_return world->served_key + "\n";
  }

  // The step, awaited from the test's thread.
  std::expected<gm::SignedManifest, SyncError> verify(const gm::SignedManifestEnvelope& env, bool allow_unsigned,
                                                      bool allow_tofu) {
    // One runtime serves all calls. It is allocated and not deleted, so no worker threads are torn
    // down during static destruction at exit.
    static auto* rt = new std::shared_ptr<veltranquist_bridge::runtime::Runtime>(
        veltranquist_bridge::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value());
    // Held in a local so that the dependencies outlive the coroutine, which block_on runs to its
    // end.
    const auto d = deps();
    return veltranquist_bridge::runtime::block_on(**rt,
                                                  sm::verify_fetched(kGateway, env, allow_unsigned, allow_tofu, d));
  }

  // Uses designated initializers, which must follow the declaration order of the members in
  // VerifyDeps.
  sm::VerifyDeps deps() {
    return {
        .pin_state = [this](std::string_view gw) -> std::expected<trust::PinnedKeyState, trust::TrustError> {
          switch (pin) {
            case Pin::PolicyHere:
              // The dereference relies on the gateway and the generated key being valid; create()
              // is not checked here.
              return trust::Pinned{*trust::TrustRecord::create(gw, signer().pubkey(), trust::PinSource::Policy), false};
            case Pin::OperatorHere:
              return trust::Pinned{*trust::TrustRecord::create(gw, signer().pubkey(), trust::PinSource::Operator),
                                   true};
            case Pin::None: return trust::NotPinned{};
            case Pin::StalePolicy:
              return trust::Stale{*trust::GatewayIdentity::parse("https://old.example"),
                                  *trust::GatewayIdentity::parse(gw)};
            case Pin::Unreadable: return std::unexpected(trust::TrustError{trust::TrustError::Kind::Config, "boom"});
          }
          // Not reached for the enumerators above, which all return inside the switch.
          return trust::NotPinned{};
        },
        .fetch_pubkey = [this](std::string) { return serve_key(this); },
        .persist_pin = [this](std::string_view, std::string_view key) -> std::expected<void, trust::TrustError> {
          // Checked before recording, so a failed write leaves persisted empty, as a real failure
          // would leave no pin.
          if (persist_error) return std::unexpected(*persist_error);
          persisted.emplace_back(key);
          return {};
        },
    };
  }
};

}  // namespace

// Runs the step for each pin state against the two permission flags, checking the exit code, the
// number of key requests and whether a key was kept.
TEST(VerificationStep, OutcomesPerPinState) {
  const std::string payload = payload_with();
  const auto good = signed_envelope(payload);
  const auto forged = envelope(payload, stranger().sign(payload));
  const auto too_new = signed_envelope(payload_with(R"("min_schema_version":3,)"));

  struct Case {
    const char* name;
    Pin pin;
    gm::SignedManifestEnvelope env;
    bool allow_unsigned;
    bool allow_tofu;
    int exit;  // 0: manifest returned
    // An empty part is found at position 0 of any message, so those rows check the exit code
    // alone.
    std::string text_part;
    int fetches;
    bool pinned;
  };
  // A policy pin overrides allow_unsigned: even a well-signed manifest ends in exit 4. Without a
  // pin, the flag lets a forged one through undecided by any key. Trust on first use asks for the
  // key once, and the forged and schema 3 rows show that it is kept only after both the signature
  // and the decoding succeed. A stale pin is not replaced that way and ends in exit 8 with no key
  // request.
  const std::vector<Case> cases = {
      {"policy_pin_good", Pin::PolicyHere, good, false, true, 0, "", 0, false},
      {"operator_pin_good_no_key_request", Pin::OperatorHere, good, false, true, 0, "", 0, false},
      {"policy_pin_unsigned_refused", Pin::PolicyHere, good, true, false, 4, "managed policy", 0, false},
      {"policy_pin_unsigned_and_tofu_refused", Pin::PolicyHere, good, true, true, 4, "managed policy", 0, false},
      {"policy_pin_forged", Pin::PolicyHere, forged, false, false, 4,
       "Update the policy-supplied key (env var or managed policy) to the key this gateway serves at "
       "/v1/bridge/pubkey.",
       0, false},
      {"operator_pin_forged", Pin::OperatorHere, forged, false, false, 4,
       "Remove the [sync.trust] section from the config file", 0, false},
      {"operator_pin_schema_too_new", Pin::OperatorHere, too_new, false, false, 11,
       "manifest requires schema 3 but this bridge supports up to 2", 0, false},
      {"no_pin_no_flag", Pin::None, good, false, false, 8, "", 0, false},
      {"no_pin_unsigned_decodes", Pin::None, forged, true, false, 0, "", 0, false},
      {"no_pin_tofu_pins", Pin::None, good, false, true, 0, "", 1, true},
      {"no_pin_tofu_forged_not_pinned", Pin::None, forged, false, true, 4, "config file", 1, false},
      {"no_pin_tofu_schema_3_not_pinned", Pin::None, too_new, false, true, 11, "schema 3", 1, false},
      {"stale_policy_unsigned_decodes", Pin::StalePolicy, forged, true, false, 0, "", 0, false},
      {"stale_policy_refused", Pin::StalePolicy, good, false, true, 8, "", 0, false},
      {"pin_state_unreadable", Pin::Unreadable, good, false, true, 1, "boom", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row starts the counters at zero.
    StepWorld world;
    world.pin = c.pin;
    auto r = world.verify(c.env, c.allow_unsigned, c.allow_tofu);
    if (c.exit == 0) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->user_id.as_str(), "user-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().exit_code(), c.exit) << r.error().message();
      EXPECT_NE(r.error().message().find(c.text_part), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(world.fetches, c.fetches);
    if (c.pinned) {
      EXPECT_EQ(world.persisted, std::vector<std::string>{signer().pubkey()});
    } else {
      EXPECT_TRUE(world.persisted.empty());
    }
  }
}

// Both outcomes end with exit code 8 in the table, so they are told apart here by error type.
TEST(VerificationStep, StaleAndNotPinnedVariants) {
  StepWorld world;
  world.pin = Pin::StalePolicy;
  auto stale = world.verify(signed_envelope(payload_with()), false, true);
  ASSERT_FALSE(stale);
  auto* s = stale.error().get<se::PubkeyStale>();
  ASSERT_TRUE(s);
  // The error carries both identities: the gateway the pin was made for and the one now in use.
  EXPECT_EQ(s->pinned_for.as_str(), "https://old.example");
  EXPECT_EQ(s->current.as_str(), kGateway);

  // The world is reused with another pin state. Trust on first use is off this time, since with it
  // the step would fetch the key instead of reporting a missing pin.
  world.pin = Pin::None;
  auto none = world.verify(signed_envelope(payload_with()), false, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().get<se::PubkeyNotPinned>());
}

TEST(VerificationStep, AKeyTrustedOnFirstUseThatCannotBeKeptFailsTheStep) {
  // Syncing on would leave the gateway unpinned while the run reports that it trusted it.
  StepWorld world;
  // The envelope is well signed and the served key matches, so the failed write is the one thing
  // that can stop this step.
  world.persist_error = trust::TrustError{trust::TrustError::Kind::Write, "config file is read-only"};
  auto r = world.verify(signed_envelope(payload_with()), false, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<se::Trust>()) << r.error().message();
  EXPECT_NE(r.error().message().find("config file is read-only"), std::string::npos) << r.error().message();
  // The key was requested once, so the failure comes after the fetch and does not lead to another
  // request.
  EXPECT_EQ(world.fetches, 1);
}

// Maps a manifest error to the error the sync reports. Only a signature failure depends on the
// pin's source, which decides the wording of the source and of the suggested fix.
TEST(SignatureFailure, FieldsPerSource) {
  gm::ManifestError verify(gm::Verify{"signature error"});
  auto policy = sm::signature_failure(verify, kGateway, trust::PinSource::Policy);
  auto* p = policy.get<se::SignatureFailed>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->detail, "signature verification failed: signature error");
  EXPECT_EQ(p->gateway, kGateway);
  EXPECT_EQ(p->pin_source, "managed policy");

  auto op = sm::signature_failure(verify, kGateway, trust::PinSource::Operator);
  auto* o = op.get<se::SignatureFailed>();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pin_source, "config file");
  EXPECT_EQ(o->fix,
            "Remove the [sync.trust] section from the config file, or run `install --apply --pubkey <base64>`, then "
            "sync again.");

  // Errors that are not about the signature keep their own meaning even when passed here: a parse
  // error becomes a shape error, and a version error keeps both versions so the user sees what to
  // upgrade to.
  auto parse = sm::signature_failure(gm::ManifestError(gm::PayloadParse{"x"}), kGateway, trust::PinSource::Policy);
  EXPECT_TRUE(parse.get<se::ManifestShape>());
  auto old =
      sm::signature_failure(gm::ManifestError(gm::BridgeTooOld{"0.74.0", "9.0.0"}), kGateway, trust::PinSource::Policy);
  auto* b = old.get<se::BridgeTooOld>();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->local, "0.74.0");
  EXPECT_EQ(b->required, "9.0.0");
}
