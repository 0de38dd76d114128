/*
 * Holds the command table and answers lookups in it. A row ties a word to its aliases, accepted
 * flags, context mode, help text and the function that runs it; commands() hands out all rows and
 * find_command picks one by word. The bodies live in other source files and are declared here by
 * hand, each in its own namespace, so the table needs none of their headers. Both lookups go
 * through table(), which builds the rows once and keeps them for the life of the program.
 */
#include <veltranquist_bridge/cli/command.hpp>

#include <algorithm>

namespace veltranquist_bridge::cli {

// The bodies, one file each under cli/. A new command is its row below, its
// body's declaration here and the file with the body.
ExitStatus run_default(const Invocation&);
namespace version {
// The declaration must repeat the namespace and parameters of the definition exactly; a mismatch
// in either shows up only at link time, not when this file compiles.
ExitStatus cmd_version(const Invocation&);
}
namespace help {
ExitStatus cmd_help(const Invocation&);
}
namespace gui {
ExitStatus cmd_gui(const Invocation&);
}
namespace proxy {
// Its row is marked Serve, and the body depends on that: it expects the proxy to be running
// already when it is called.
ExitStatus cmd_proxy(const Invocation&);
}
namespace login {
ExitStatus cmd_login(const Invocation&);
}
namespace whoami {
ExitStatus cmd_whoami(const Invocation&);
}
namespace logout {
ExitStatus cmd_logout(const Invocation&);
}
namespace clean {
ExitStatus cmd_clean(const Invocation&);
}
namespace status {
// Also declared in status.hpp, which is not included here, so a change of signature has to be made
// in both places.
ExitStatus cmd_status(const Invocation&);
}
namespace sync {
// Also declared in sync.hpp. Its row lists as switches the five names parse_sync_args tests with
// has(), and --interval as the one flag with a value.
ExitStatus cmd_sync(const Invocation&);
}
namespace doctor {
ExitStatus cmd_doctor(const Invocation&);
}
namespace install {
ExitStatus cmd_install(const Invocation&);
}
namespace uninstall {
// With --host this removes only the named hosts' profiles, so its row lists --host among the flags
// with a value and --purge among the switches.
ExitStatus cmd_uninstall(const Invocation&);
}
namespace device_enroll {
ExitStatus cmd_device_enroll(const Invocation&);
}
namespace feedback_status {
ExitStatus cmd_feedback_status(const Invocation&);
}
namespace credential_helper {
ExitStatus cmd_credential_helper(const Invocation&);
}
namespace comms_drain {
ExitStatus cmd_comms_drain(const Invocation&);
}
namespace oauth_client {
ExitStatus cmd_oauth_client(const Invocation&);
}
namespace validate {
ExitStatus cmd_validate(const Invocation&);
}
namespace diagnostics {
ExitStatus cmd_diagnostics(const Invocation&);
}
namespace windows_only {
// Two rows share this body, `__install-claude-policy` and `__apply-policy-task`, so a change to it
// affects both words.
ExitStatus cmd_windows_only(const Invocation&);
}
namespace elevated_install {
// Its row asks for no context, unlike the other hidden "__" commands, so the body must not come to
// depend on the configuration.
ExitStatus cmd_elevated_install(const Invocation&);
}
namespace update {
// The body accepts --yes and -y alike. Both are listed as separate switches in the row, because a
// short form of a flag is not an alias of the command.
ExitStatus cmd_update(const Invocation&);
}
namespace drive {
ExitStatus cmd_drive(const Invocation&);
}

namespace {

using enum ContextMode;
using enum UsageBlock;

// Built on first use rather than by a static initialiser: g++ 12 cannot
// constant-initialise the nested lists.
std::span<const Command> table() {
  // Rows are filled by position, so the values must stay in the order Command expects: word,
  // aliases, flags, context mode, usage block, usage lines, body, and for `help` and `--version` a
  // closing true. Within the flags, plain switches come first and flags that take a value second:
  // `sync` has --watch in the first list and --interval in the second. The usage lines are
  // separate text, so a flag added to a row appears in the help only if a line is written for it
  // too. Placeholders such as {slug} are stored as they stand; nothing here fills them in.
  static const Command kCommands[] = {
      {"run", {}, {}, Attach, CredentialHelper, {{"run", "(default) Emit JWT envelope to stdout"}}, run_default},
      {"proxy",
       {},
       {},
       Serve,
       CredentialHelper,
       {{"proxy", "Run the local inference proxy headlessly"},
        {"", "Listens on 127.0.0.1:48217, swaps a loopback secret for a fresh gateway JWT,", true},
        {"", "injects identity headers and refreshes in the background. Point", true},
        {"", "ANTHROPIC_BASE_URL / ANTHROPIC_AUTH_TOKEN at the printed values.", true}},
       proxy::cmd_proxy},
      {"login",
       {},
       {{"--stdin", "--no-browser", "--no-reapply"}, {"--gateway", "--device-name", "--code"}, 1, false},
       Attach,
       CredentialHelper,
       {{"login [{pat}...]", "Store a PAT securely and wire up {config}."},
        {"--stdin", "Read the token from standard input", true},
        {"--code <exchange-code>", "Exchange a one-time sign-in code", true},
        {"--gateway <url>", "Gateway base URL", true}},
       login::cmd_login},
      {"logout",
       {},
       {},
       Attach,
       CredentialHelper,
       {{"logout", "Remove the stored PAT and its config section"}},
       logout::cmd_logout},
      {"clean",
       {},
       {},
       Attach,
       CredentialHelper,
       {{"clean", "Wipe all local {slug} state (config + PAT + token cache)."},
        {"", "Returns the GUI to a fresh splash; does not touch org-plugins or managed profiles.", true}},
       clean::cmd_clean},
      {"status",
       {},
       {},
       Attach,
       CredentialHelper,
       {{"status", "Show config paths and what is currently set up"}},
       status::cmd_status},
      {"whoami",
       {},
       {},
       Attach,
       CredentialHelper,
       {{"whoami", "Print authenticated identity from the gateway"}},
       whoami::cmd_whoami},
      {"install",
       {},
       {{"--apply", "--apply-mobileconfig", "--apply-schedule"},
        {"--gateway", "--pubkey", "--egress-allowed-hosts", "--host", "--hosts", "--print-mdm",
         "--emit-schedule-template"},
        0,
        false},
       Attach,
       PluginSync,
       {{"install", "Bootstrap Bridge integration on this machine"},
        {"--gateway <url>", "Gateway base URL to persist", true},
        {"--pubkey <base64>", "Pin the manifest-signing Ed25519 public key", true},
        {"--egress-allowed-hosts <list>", "Cowork egress allow-list (also {env:EGRESS_ALLOWED_HOSTS})", true},
        {"--host <id>", "Enrol one host: claude-code, claude-desktop, codex, codex-cli, opencode, opencode-cli, hermes",
         true},
        {"--hosts all", "Enrol every host this build offers", true},
        {"--print-mdm <os>", "Print the device-management profile (macos, windows, linux)", true},
        {"--emit-schedule-template <os>", "Print the periodic sync job template", true},
        {"--apply", "Apply the managed profiles now", true},
        {"--apply-mobileconfig", "Install the configuration profile", true},
        {"--apply-schedule", "Install the periodic sync job", true},
        {"", "Config keys: gateway_url, deployment_organization_uuid,", true},
        {"", "[sync.trust] (gateway, key, source), [cowork] session_org_dir", true}},
       install::cmd_install},
      {"sync",
       {},
       {{"--watch", "--fresh", "--allow-unsigned", "--force-replay", "--allow-tofu"}, {"--interval"}, 0, false},
       Attach,
       PluginSync,
       {{"sync", "Pull plugins + MCP allowlist from gateway into org-plugins"},
        {"--watch [--interval <secs>]", "Keep syncing on an interval", true},
        {"--fresh", "Ignore the cached manifest", true},
        {"--force-replay", "Apply even when the manifest is not newer", true},
        {"--allow-unsigned", "Accept a manifest without a verifiable signature", true},
        {"--allow-tofu", "Trust the gateway's key on first use", true}},
       sync::cmd_sync},
      {"drive",
       {},
       {{}, {}, 1, false},
       Attach,
       PluginSync,
       {{"drive <status|sync|conflicts>", "Two-way sync of the workspace Drive folder"}},
       drive::cmd_drive},
      {"oauth-client",
       {},
       {{}, {}, 1, false},
       Attach,
       PluginSync,
       {{"oauth-client <status|rotate>", "Manage the per-tenant OAuth client used to mint plugin-scoped hook tokens"}},
       oauth_client::cmd_oauth_client},
      {"update",
       {},
       {{"--check", "--yes", "-y"}, {}, 0, false},
       Attach,
       More,
       {{"update",
         "Install the newest build the gateway publishes, verifying its checksum (and on macOS its signature) first"},
        {"--check", "Report only; exit 1 if an update is available", true},
        {"--yes", "Skip the confirmation prompt", true}},
       update::cmd_update},
      {"validate",
       {},
       {},
       Attach,
       More,
       {{"validate", "End-to-end self-check (paths, gateway, creds, signatures)"}},
       validate::cmd_validate},
      {"doctor",
       {},
       {},
       Attach,
       More,
       {{"doctor",
         "Diagnose common bridge failure modes (config, creds, gateway, loopback secret, pinned pubkey) with one line "
         "per check"}},
       doctor::cmd_doctor},
      {"uninstall",
       {},
       {{"--purge"}, {"--host"}, 0, false},
       Attach,
       More,
       {{"uninstall", "Reverse install (metadata + staging)"}, {"--purge", "Also remove stored PAT/credentials", true}},
       uninstall::cmd_uninstall},
      {"device-enroll",
       {},
       {{}, {"--token-file"}, 0, false},
       Attach,
       More,
       {{"device-enroll --token-file PATH", "Enroll an administrator-issued device credential"}},
       device_enroll::cmd_device_enroll},
      {"feedback-status",
       {},
       {},
       Attach,
       More,
       {{"feedback-status", "Show installation receipt acknowledgment status"}},
       feedback_status::cmd_feedback_status},
      // Flags but no body in this build: it ends as an unknown word.
      {"dev-web",
       {},
       {{}, {"--port", "--web-root"}, 0, false},
       Attach,
       More,
       {{"dev-web [--port N]", "(dev builds only) Serve the GUI web tree over HTTP"},
        {"--web-root DIR", "Folder to serve", true}},
       unknown_command},
      {"gui",
       {},
       {},
       Serve,
       More,
       {{"gui", "Launch the native settings UI (tray icon and settings window)"}},
       gui::cmd_gui},
      {"help", {"--help", "-h"}, {}, None, More, {{"help", "Show this help"}}, help::cmd_help, true},
      {"--version", {"-V", "version"}, {}, None, Hidden, {}, version::cmd_version, true},
      {"credential-helper",
       {},
       {{}, {"--host"}, 0, true},
       Attach,
       Hidden,
       {},
       credential_helper::cmd_credential_helper},
      {"comms-drain", {}, {}, Attach, Hidden, {}, comms_drain::cmd_comms_drain},
      {"diagnostics", {}, {}, Attach, Hidden, {}, diagnostics::cmd_diagnostics},
      {"__install-claude-policy", {}, {{}, {}, 2, false}, Attach, Hidden, {}, windows_only::cmd_windows_only},
      {"__apply-policy-task", {}, {{}, {}, 1, false}, Attach, Hidden, {}, windows_only::cmd_windows_only},
      // Run by the program itself with administrator rights; it needs no configuration.
      {"__elevated-install", {}, {{}, {}, 3, false}, None, Hidden, {}, elevated_install::cmd_elevated_install},
  };
  // The span refers to the static array, so it stays valid after the return. The language
  // guarantees that the array is built only once, even if two threads make the first call
  // together.
  return kCommands;
}

}  // namespace

// Gives callers a read-only view in table order, hidden rows included; whoever lists commands for
// the user has to filter on the usage block.
std::span<const Command> commands() { return table(); }

// Finds the row for a word by exact, case-sensitive comparison, going through the table from the
// top. The pointer leads into the static table: the caller does not own it, and it stays valid
// until the program ends. Words and aliases should be unique across rows, because the first match
// wins and a later duplicate could never be reached.
const Command* find_command(std::string_view word) {
  for (const auto& c : table()) {
    // The main word and the aliases count equally. For "-V" no row matches by name, but the
    // `--version` row lists it as an alias and is returned; "version" without dashes leads to the
    // same row.
    if (c.name == word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) return &c;
  }
  // Reached for an unknown word and also for an empty one, since no row has an empty name or
  // alias; a caller must handle the missing command word itself. `dev-web` does not end here: it
  // has a row, whose body is unknown_command.
  return nullptr;
}

}  // namespace veltranquist_bridge::cli
