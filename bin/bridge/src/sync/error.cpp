/*
 * Turns a sync failure into the three things a caller can show or act on: a sentence for the user,
 * an exit status and, for some cases, the text of the underlying cause. The three SyncError
 * methods visit the same variant with one lambda per case; message() names every case, while
 * exit_code() and source_message() end in a generic lambda that covers the rest. A refused
 * credential builds its own sentence and appends a redirection note that was stored in it
 * beforehand. The headers of the boxed cases are included here because the visitors read their
 * fields.
 */
#include <veltranquist_bridge/sync/error.hpp>

#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/error/authentication.hpp>
#include <veltranquist_bridge/sync/error/config.hpp>
#include <veltranquist_bridge/sync/error/pubkey_stale.hpp>
#include <veltranquist_bridge/sync/error/trust.hpp>

namespace veltranquist_bridge::sync::error {

namespace {

// Inherits the call operators of all the lambdas and merges them into one overload set, so the
// type of the held case picks the lambda. An exact match is preferred over `const auto&`, which is
// why a catch-all can sit beside specific cases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the closure types from the braces, since a lambda's type has no name to spell out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Copies a view into a string, because `+` does not join a std::string with a std::string_view.
std::string s(std::string_view v) { return std::string(v); }

}  // namespace

// `identity` and `override_note` are joined without a separator, so each must bring its own
// leading space and vanishes when empty. With status 401 and endpoint "manifest" the middle reads
// "(HTTP 401 from manifest)".
std::string CredentialRejection::message() const {
  return "gateway " + gateway + " rejected " + s(credential) + identity + " (HTTP " + std::to_string(status) +
         " from " + s(endpoint) + "); credentials read from " + config_file + " (PAT: " + pat_file + ")" +
         override_note + ". Run `" + s(bin) + " login <" + s(auth::providers::pat::kLivePatPrefix) +
         "...>` with a fresh PAT, then `" + s(bin) + " whoami` to confirm.";
}

// An empty list gives an empty note. Otherwise the names are joined with " and ": {"A", "B"}
// yields "redirected by A and B".
std::string override_note_for(const std::vector<std::string>& redirections) {
  if (redirections.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < redirections.size(); ++i) {
    if (i > 0) names += " and ";
    names += redirections[i];
  }
  // The leading space lets the note be appended directly after the closing parenthesis in
  // CredentialRejection::message().
  return " \u2014 note the credential location for this process is redirected by " + names +
         "; a bridge launched from the desktop resolves the default location instead";
}

// Reads the state at the time of the call, so the note describes the process as it is then, and is
// empty when neither redirection is active.
std::string current_override_note() {
  std::vector<std::string> names;
  // The variable's name comes from the brand, so the note shows the name this build answers to.
  if (environment::current()->config_file) names.push_back(brand::get().env("CONFIG"));
  if (basedirs::config_home_override()) names.push_back("XDG_CONFIG_HOME");
  return override_note_for(names);
}

// There is no catch-all here, so a case added to the variant needs its own text. The lambdas all
// return std::string, which gives the visit a single result type.
std::string SyncError::message() const {
  return held_cases::visit(
      Overload{
          [](const CredentialCache& e) { return "credential cache: " + e.error.message(); },
          [](const Partial& e) { return e.one_line; },
          [](const Persistence& e) { return "persist sync state at " + e.path.string() + ": " + e.source.message(); },
          [](const Config& e) { return e.error.message(); },
          [](const Trust& e) { return e.error.message(); },
          [](const NoCredential& e) { return "no valid credential available; run `" + s(e.bin) + " login` first"; },
          [](const Authentication& e) { return "authentication: " + e.error.message(); },
          [](const Provision& e) { return e.error.text; },
          [](const GatewayUnauthorized& e) { return e.rejection.message(); },
          [](const Gateway& e) { return "gateway: " + e.error.text; },
          [](const Profile& e) { return "bridge profile: " + e.error.text; },
          [](const ClaudeCodeSettings& e) { return "claude code " + s(e.what) + ": " + e.source.text; },
          [](const UnsignedRefusedPinned& e) {
            // `pin_source` completes "from the ...", so it must be a bare noun phrase such as
            // "managed policy", as pin_source_text() returns.
            return "--allow-unsigned refused: a manifest signing pubkey is pinned for " + e.gateway + " (from the " +
                   s(e.pin_source) + "); remove the pin to sync unsigned manifests";
          },
          [](const Cancelled& e) {
            // `applied` counts plugins, so a run cancelled before the first one reads "after 0
            // plugin(s)".
            return "sync cancelled after " + std::to_string(e.applied) +
                   " plugin(s) were applied; nothing was published";
          },
          [](const SignatureFailed& e) {
            // A full stop is added after `detail`, so that text should come without one. `fix`
            // closes the message and brings its own punctuation.
            return "manifest signature verification failed: " + e.detail + ". The manifest served by " + e.gateway +
                   " does not match the pubkey pinned from the " + s(e.pin_source) +
                   " \u2014 either the gateway rotated its signing key, or the pin belongs to a different gateway. " +
                   e.fix;
          },
          [](const SchemaTooNew& e) {
            // With required 3 and supported 2 this reads "requires schema 3 but this bridge
            // supports up to 2".
            return "manifest requires schema " + std::to_string(e.required) + " but this bridge supports up to " +
                   std::to_string(e.supported) + " \u2014 upgrade the bridge to sync against this gateway";
          },
          [](const ManifestShape& e) {
            // Only the inner text is shown; the kind of the cause matters to source_message()
            // alone.
            return "gateway returned a manifest this bridge cannot parse (" + e.cause.inner.text +
                   ") \u2014 the gateway and bridge versions are out of step; upgrade whichever is older";
          },
          [](const BridgeTooOld& e) {
            return "this bridge is " + e.local + " but the gateway requires " + e.required +
                   " or newer \u2014 update the bridge to sync against it";
          },
          [](const OrgPluginsNeedElevation& e) {
            return "Cowork reads " + e.system_path + " but this process cannot write there \u2014 re-run `" + s(e.bin) +
                   " install --apply` and approve the single administrator prompt (it provisions the Claude policy "
                   "and grants you write access to org-plugins), or disable the Claude Desktop host for this user";
          },
          [](const PubkeyStale& e) {
            return "manifest signing pubkey on file was pinned for " + e.pinned_for.as_str() +
                   ", but the gateway is now " + e.current.as_str() +
                   "; explicitly pin the intended gateway key with `install --apply --pubkey <base64>`";
          },
          [](const PathUnresolvable&) { return std::string("org-plugins directory not resolvable"); },
          [](const ApplyFailed& e) { return "sync apply failed: " + e.error.message(); },
          [](const ReplayedManifest& e) {
            // The incoming value is printed first although the struct declares `last` first, so
            // initializers must follow the struct's order and not the sentence's.
            return "manifest replay rejected: incoming " + e.incoming + " is not newer than last applied " + e.last;
          },
          [](const ManifestSkew& e) {
            // The five-minute window is fixed text and is not carried by the case, so a change to
            // the tolerance has to be repeated here.
            return "manifest clock skew rejected: not_before " + e.not_before + " outside +/- 5m of now " + e.now;
          },
          [](const PubkeyNotPinned&) {
            // The explicit std::string keeps this lambda's result type equal to its siblings'; a
            // bare literal would return a pointer.
            return std::string(
                "manifest signing pubkey is not pinned; provide it out of band via MDM (`install --apply --pubkey "
                "<base64>`) or rerun with `--allow-tofu` to fetch over the wire (insecure first-run)");
          },
          [](const ReplayStateCorrupt& e) { return "replay state corrupt: " + e.error.text; },
          [](const Superseded& e) {
            return "sync for " + e.started_for + " discarded \u2014 the gateway is now " + e.current +
                   "; nothing from the superseded run was applied";
          },
      },
      v_);
}

// Related failures share a status: 3 for gateway and profile, 4 for signature refusals, 8 for a
// missing or stale pin, 11 for version or format mismatches. Authentication takes its status from
// its own error's report. Cases without a lambda, such as Partial, Persistence or ApplyFailed,
// exit with 1.
std::uint8_t SyncError::exit_code() const {
  return held_cases::visit(Overload{
                               [](const Authentication& e) -> std::uint8_t { return e.error.exit_report().status; },
                               [](const NoCredential&) -> std::uint8_t { return 5; },
                               [](const GatewayUnauthorized&) -> std::uint8_t { return 10; },
                               [](const Gateway&) -> std::uint8_t { return 3; },
                               [](const Profile&) -> std::uint8_t { return 3; },
                               [](const UnsignedRefusedPinned&) -> std::uint8_t { return 4; },
                               [](const SignatureFailed&) -> std::uint8_t { return 4; },
                               [](const Cancelled&) -> std::uint8_t { return 14; },
                               [](const SchemaTooNew&) -> std::uint8_t { return 11; },
                               [](const ManifestShape&) -> std::uint8_t { return 11; },
                               [](const BridgeTooOld&) -> std::uint8_t { return 11; },
                               [](const OrgPluginsNeedElevation&) -> std::uint8_t { return 12; },
                               [](const PubkeyStale&) -> std::uint8_t { return 8; },
                               [](const PubkeyNotPinned&) -> std::uint8_t { return 8; },
                               [](const ReplayedManifest&) -> std::uint8_t { return 6; },
                               [](const ManifestSkew&) -> std::uint8_t { return 7; },
                               [](const ReplayStateCorrupt&) -> std::uint8_t { return 9; },
                               [](const Superseded&) -> std::uint8_t { return 13; },
                               [](const auto&) -> std::uint8_t { return 1; },
                           },
                           v_);
}

// A case without its own lambda reports no cause, even when it carries an error, as
// CredentialCache and ApplyFailed do. A new case that should expose one therefore needs a lambda
// here, and nothing will fail to compile if it is forgotten.
std::optional<std::string> SyncError::source_message() const {
  return held_cases::visit(Overload{
                               [](const Persistence& e) -> std::optional<std::string> { return e.source.message(); },
                               [](const Config& e) -> std::optional<std::string> {
                                 // An I/O error takes precedence over the TOML text; when neither
                                 // is present there is no cause to report.
                                 if (e.error.io) return e.error.io->message();
                                 if (!e.error.toml.empty()) return e.error.toml;
                                 return std::nullopt;
                               },
                               [](const Trust& e) -> std::optional<std::string> {
                                 // An empty detail becomes nullopt, so callers need not tell an
                                 // empty cause from a missing one.
                                 if (e.error.detail.empty()) return std::nullopt;
                                 return e.error.detail;
                               },
                               [](const Provision& e) { return e.error.source; },
                               [](const Gateway& e) -> std::optional<std::string> { return e.error.text; },
                               [](const Profile& e) -> std::optional<std::string> { return e.error.text; },
                               [](const ClaudeCodeSettings& e) -> std::optional<std::string> { return e.source.text; },
                               [](const ManifestShape& e) -> std::optional<std::string> {
                                 // Only the Gateway kind passes on a deeper cause, which may
                                 // itself be absent. Errors mapped by map_manifest_error() have
                                 // the Manifest kind and end at nullopt.
                                 if (e.cause.kind == ManifestShapeCause::Kind::Gateway) return e.cause.inner.source;
                                 return std::nullopt;
                               },
                               [](const ReplayStateCorrupt& e) -> std::optional<std::string> { return e.error.text; },
                               [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                           },
                           v_);
}

}  // namespace veltranquist_bridge::sync::error
