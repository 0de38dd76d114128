/*
 * Pins the user-facing wording and the process exit status of the credential and sync errors. Most
 * tests build an error value by hand, ask it for its message and status, and compare both with
 * literals, so a reworded text or a renumbered status shows up here. The large table also marks
 * which alternatives of the sync error variant it has visited and fails for one without a row. The
 * last tests cover the text for a rejected credential and its note about a redirected
 * configuration, which depends on environment variables set per block through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/error/authentication.hpp>
#include <veltranquist_bridge/sync/error/config.hpp>
#include <veltranquist_bridge/sync/error/pubkey_stale.hpp>
#include <veltranquist_bridge/sync/error/trust.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace se = veltranquist_bridge::sync::error;
using vb::auth::ChainError;
using vb::fsutil::IoError;

namespace {

// Expected texts splice in the brand's slug and the PAT prefix instead of literals, so the tables
// follow the values that the messages are built from.
std::string bin() { return std::string(vb::brand::get().slug); }
std::string prefix() { return std::string(vb::auth::providers::pat::kLivePatPrefix); }

// value() throws when the text does not parse, so a bad literal ends the test at once and no
// comparison runs on a half-built identity.
vb::config::trust::GatewayIdentity identity(std::string_view url) {
  return vb::config::trust::GatewayIdentity::parse(url).value();
}

se::CredentialRejection rejection(std::string_view credential, std::string identity_text, std::string note) {
  return se::CredentialRejection{vb::brand::get().slug, "manifest",       403,
                                 "https://gw.example",  credential,       std::move(identity_text),
                                 "/cfg/config.toml",    "/cfg/token.pat", std::move(note)};
}

}  // namespace

TEST(ChainErrorExitReport, Table) {
  struct Case {
    ChainError error;
    std::uint8_t status;
    std::string message;
  };
  // The flag in Providers decides between the last two outcomes of a failed chain: false gives
  // status 10 and the "transient auth failure: " prefix, true gives status 1 without it. Several
  // provider messages are joined with "; " in their given order.
  const Case cases[] = {
      {ChainError::NoneSucceeded{}, 5,
       "no credential available; run `" + bin() + " login <" + prefix() + "...>` first"},
      {ChainError::Providers{{"pat: gateway PAT request failed: error sending request"}, false}, 10,
       "transient auth failure: credential providers failed: pat: gateway PAT request failed: error sending request"},
      {ChainError::Providers{{"session: no valid session; sign in from the X window", "pat: boom"}, true}, 1,
       "credential providers failed: session: no valid session; sign in from the X window; pat: boom"},
      {ChainError::Cache{IoError::other("configured PAT is empty")}, 1, "credential cache: configured PAT is empty"},
  };
  for (const auto& c : cases) {
    auto report = c.error.exit_report();
    // The expected message is streamed on failure because a bare status mismatch, such as 1
    // against 10, would not tell which row failed.
    EXPECT_EQ(report.status, c.status) << c.message;
    EXPECT_EQ(report.message, c.message);
  }
  // message() is the plain description, while exit_report() for the same value swaps in the login
  // hint checked in the first row. Text that embeds this error, such as "authentication: ...",
  // uses the plain form.
  EXPECT_EQ(ChainError(ChainError::NoneSucceeded{}).message(), "no credential source succeeded");
}

TEST(SyncErrorTexts, EveryVariantWithItsExitStatus) {
  const std::string b = bin();
  // This kind has no path to name, so path, source and detail stay empty and the message is a
  // fixed sentence.
  vb::config::ConfigReadError config_err{vb::config::ConfigReadError::Kind::PathUnresolvable, {}, std::nullopt, {}};
  // The row for this error takes its expected text from trust_err.message(), so it checks that the
  // sync error adds no prefix of its own, not the wording of the trust error.
  vb::config::trust::TrustError trust_err{vb::config::trust::TrustError::Kind::GatewayShape, {}};
  struct Case {
    se::SyncError error;
    std::string text;
    std::uint8_t status;
  };
  const Case cases[] = {
      {se::CredentialCache{IoError::other("x")}, "credential cache: x", 1},
      {se::Partial{"synced 3 plugin(s); 1 host failed"}, "synced 3 plugin(s); 1 host failed", 1},
      {se::Persistence{"/m/last-sync.json", IoError::other("disk full")},
       "persist sync state at /m/last-sync.json: disk full", 1},
      {se::Config{config_err}, "config path unresolvable on this platform", 1},
      {se::Trust{trust_err}, trust_err.message(), 1},
      {se::NoCredential{vb::brand::get().slug}, "no valid credential available; run `" + b + " login` first", 5},
      {se::Authentication{ChainError::NoneSucceeded{}}, "authentication: no credential source succeeded", 5},
      {se::Authentication{ChainError::Providers{{"pat: down"}, false}},
       "authentication: credential providers failed: pat: down", 10},
      {se::Authentication{ChainError::Providers{{"pat: 401"}, true}},
       "authentication: credential providers failed: pat: 401", 1},
      {se::Provision{{"provision failed", std::nullopt}}, "provision failed", 1},
      {se::GatewayUnauthorized{rejection("the request", "", "")}, rejection("the request", "", "").message(), 10},
      {se::Gateway{{"manifest fetch failed: e", std::nullopt}}, "gateway: manifest fetch failed: e", 3},
      {se::Profile{{"p", std::nullopt}}, "bridge profile: p", 3},
      {se::ClaudeCodeSettings{"managed settings", {"denied", std::nullopt}}, "claude code managed settings: denied", 1},
      {se::UnsignedRefusedPinned{"https://gw.example", "managed policy"},
       "--allow-unsigned refused: a manifest signing pubkey is pinned for https://gw.example (from the managed "
       "policy); remove the pin to sync unsigned manifests",
       4},
      {se::Cancelled{2}, "sync cancelled after 2 plugin(s) were applied; nothing was published", 14},
      {se::SignatureFailed{"bad sig", "https://gw.example", "operator", "Re-pin."},
       "manifest signature verification failed: bad sig. The manifest served by https://gw.example does not match "
       "the pubkey pinned from the operator \u2014 either the gateway rotated its signing key, or the pin belongs to a "
       "different gateway. Re-pin.",
       4},
      {se::SchemaTooNew{4, 3},
       "manifest requires schema 4 but this bridge supports up to 3 \u2014 upgrade the bridge to sync against this "
       "gateway",
       11},
      {se::ManifestShape{{se::ManifestShapeCause::Kind::Gateway, {"malformed manifest response: x", std::nullopt}}},
       "gateway returned a manifest this bridge cannot parse (malformed manifest response: x) \u2014 the gateway and "
       "bridge versions are out of step; upgrade whichever is older",
       11},
      {se::BridgeTooOld{"0.70.0", "0.74.0"},
       "this bridge is 0.70.0 but the gateway requires 0.74.0 or newer \u2014 update the bridge to sync against it",
       11},
      {se::OrgPluginsNeedElevation{vb::brand::get().slug, "/Library/org-plugins"},
       "Cowork reads /Library/org-plugins but this process cannot write there \u2014 re-run `" + b +
           " install --apply` and approve the single administrator prompt (it provisions the Claude policy and grants "
           "you write access to org-plugins), or disable the Claude Desktop host for this user",
       12},
      {se::PubkeyStale{identity("https://old.example/"), identity("https://new.example")},
       "manifest signing pubkey on file was pinned for https://old.example, but the gateway is now "
       "https://new.example; explicitly pin the intended gateway key with `install --apply --pubkey <base64>`",
       8},
      {se::PathUnresolvable{}, "org-plugins directory not resolvable", 1},
      {se::ApplyFailed{vb::sync::ApplyError::UnsafePath{"../x"}}, "sync apply failed: unsafe path in manifest: ../x",
       1},
      {se::ReplayedManifest{"2026-01-02T00:00:00Z-aaaaaaaa", "2026-01-01T00:00:00Z-bbbbbbbb"},
       "manifest replay rejected: incoming 2026-01-01T00:00:00Z-bbbbbbbb is not newer than last applied "
       "2026-01-02T00:00:00Z-aaaaaaaa",
       6},
      {se::ManifestSkew{"2026-01-01T00:10:00Z", "2026-01-01T00:00:00Z"},
       "manifest clock skew rejected: not_before 2026-01-01T00:10:00Z outside +/- 5m of now 2026-01-01T00:00:00Z", 7},
      {se::PubkeyNotPinned{},
       "manifest signing pubkey is not pinned; provide it out of band via MDM (`install --apply --pubkey <base64>`) "
       "or rerun with `--allow-tofu` to fetch over the wire (insecure first-run)",
       8},
      {se::ReplayStateCorrupt{{"bad json", std::nullopt}}, "replay state corrupt: bad json", 9},
      {se::Superseded{"https://a.example", "https://b.example"},
       "sync for https://a.example discarded \u2014 the gateway is now https://b.example; nothing from the superseded "
       "run was applied",
       13},
  };
  // One slot per alternative, sized from the variant type itself, so a newly added alternative
  // grows the vector and stays false until a row for it is added above.
  std::vector<bool> seen(std::variant_size_v<se::SyncError::Variant>, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.exit_code(), c.status) << c.text;
    // Rows may hit the same slot more than once, as the three Authentication rows do; the slot
    // just stays true.
    seen[c.error.value().index()] = true;
  }
  // A failure prints the index, which is the position of the alternative in the variant's type
  // list.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " has no case";
}

// The source message lets a caller show the cause apart from the full text. Which errors have one
// is a choice made per alternative, so wrapping another error does not by itself mean that a
// source is reported.
TEST(SyncErrorTexts, CausesExposedAsSource) {
  EXPECT_EQ(se::SyncError(se::Persistence{"/p", IoError::other("io")}).source_message(), "io");
  // With no inner source in the carried error, its own text "g" is the cause.
  EXPECT_EQ(se::SyncError(se::Gateway{{"g", std::nullopt}}).source_message(), "g");
  // The two kinds of ManifestShape differ although both carry "inner": the Manifest kind reports
  // no source, the Gateway kind hands on the inner text.
  EXPECT_EQ(se::SyncError(se::ManifestShape{{se::ManifestShapeCause::Kind::Manifest, {"m", "inner"}}}).source_message(),
            std::nullopt);
  EXPECT_EQ(se::SyncError(se::ManifestShape{{se::ManifestShapeCause::Kind::Gateway, {"m", "inner"}}}).source_message(),
            "inner");
  EXPECT_EQ(se::SyncError(se::GatewayUnauthorized{rejection("the request", "", "")}).source_message(), std::nullopt);
  // Unlike Persistence above, which also wraps an IoError, CredentialCache reports no source.
  EXPECT_EQ(se::SyncError(se::CredentialCache{IoError::other("x")}).source_message(), std::nullopt);
}

TEST(CredentialRejectionText, Shapes) {
  const std::string b = bin();
  // The closing advice is the same for both shapes, so a difference between the two expected texts
  // lies in the identity part alone.
  const std::string tail =
      ". Run `" + b + " login <" + prefix() + "...>` with a fresh PAT, then `" + b + " whoami` to confirm.";
  EXPECT_EQ(
      rejection("both the cached credential and a freshly minted replacement", " for a@b.example (u1)", "").message(),
      "gateway https://gw.example rejected both the cached credential and a freshly minted replacement for "
      "a@b.example (u1) (HTTP 403 from manifest); credentials read from /cfg/config.toml (PAT: /cfg/token.pat)" +
          tail);
  // No identity: the credential description runs straight into " (HTTP".
  EXPECT_EQ(rejection("a freshly issued credential", "", "").message(),
            "gateway https://gw.example rejected a freshly issued credential (HTTP 403 from manifest); credentials "
            "read from /cfg/config.toml (PAT: /cfg/token.pat)" +
                tail);
  EXPECT_EQ(se::override_note_for({}), "");
  EXPECT_EQ(se::override_note_for({"QJ_BRIDGE_CONFIG", "XDG_CONFIG_HOME"}),
            " \u2014 note the credential location for this process is redirected by QJ_BRIDGE_CONFIG and "
            "XDG_CONFIG_HOME; a bridge launched from the desktop resolves the default location instead");
}

TEST(CredentialRejectionText, CurrentOverrideNoteFollowsTheEnvironment) {
  using vb::fsutil_test::ScopedEnv;
  // The variable name is derived from the brand, so the test sets the same variable that the code
  // under test looks up.
  const auto config_var = vb::brand::get().env("CONFIG");
  {
    // Both variables are given no value first, because one inherited from the developer's shell
    // would produce a note and fail the check.
    ScopedEnv c(config_var, std::nullopt);
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(se::current_override_note(), "");
  }
  {
    ScopedEnv c(config_var, "/tmp/c.toml");
    ScopedEnv x("XDG_CONFIG_HOME", "/tmp/xdg");
    // Comparing with override_note_for fixes the order of the names, the bridge's own variable
    // before XDG_CONFIG_HOME, without repeating the sentence.
    EXPECT_EQ(se::current_override_note(), se::override_note_for({config_var, "XDG_CONFIG_HOME"}));
  }
  {
    ScopedEnv c(config_var, std::nullopt);
    // The XDG base directory rules tell programs to ignore relative paths. Such a value redirects
    // nothing and must not be named in the note.
    ScopedEnv x("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(se::current_override_note(), "");
  }
}
