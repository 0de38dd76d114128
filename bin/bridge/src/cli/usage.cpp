#include <veltranquist_bridge/cli/usage.hpp>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::cli {

namespace {

// The name indented, padded so descriptions line up in one column.
void line(std::string& out, std::size_t indent, std::string_view name, std::string_view desc) {
  constexpr std::size_t kColumn = 34;
  out.append(indent, ' ');
  out += name;
  std::size_t used = indent + name.size();
  out.append(used < kColumn ? kColumn - used : 1, ' ');
  out += desc;
  out += '\n';
}
void entry(std::string& out, std::string_view name, std::string_view desc) { line(out, 2, name, desc); }
void option(std::string& out, std::string_view name, std::string_view desc) { line(out, 4, name, desc); }

}  // namespace

std::string usage_text() {
  const auto& b = brand::get();
  const std::string slug(b.slug);
  const std::string cfg(b.config_file_name);
  std::string out;
  out += slug + " <command>\n\n";
  out += "Commands (credential helper):\n";
  entry(out, "run", "(default) Emit JWT envelope to stdout");
  entry(out, "proxy", "Run the local inference proxy headlessly");
  option(out, "", "Listens on 127.0.0.1:48217, swaps a loopback secret for a fresh gateway JWT,");
  option(out, "", "injects identity headers and refreshes in the background. Point");
  option(out, "", "ANTHROPIC_BASE_URL / ANTHROPIC_AUTH_TOKEN at the printed values.");
  entry(out, "login [pat_...]", "Store a PAT securely and wire up " + cfg + ".");
  option(out, "--stdin", "Read the token from standard input");
  option(out, "--code <exchange-code>", "Exchange a one-time sign-in code");
  option(out, "--gateway <url>", "Gateway base URL");
  entry(out, "logout", "Remove the stored PAT and its config section");
  entry(out, "clean", "Wipe all local " + slug + " state (config + PAT + token cache).");
  option(out, "", "Returns the GUI to a fresh splash; does not touch org-plugins or managed profiles.");
  entry(out, "status", "Show config paths and what is currently set up");
  entry(out, "whoami", "Print authenticated identity from the gateway");
  out += "\nCommands (plugin + MCP sync):\n";
  entry(out, "install", "Bootstrap Bridge integration on this machine");
  option(out, "--gateway <url>", "Gateway base URL to persist");
  option(out, "--pubkey <base64>", "Pin the manifest-signing Ed25519 public key");
  option(out, "--egress-allowed-hosts <list>", "Cowork egress allow-list (also " + b.env("EGRESS_ALLOWED_HOSTS") + ")");
  option(out, "--host <id>", "Enrol one host: claude-code, claude-desktop, codex, codex-cli, opencode, opencode-cli, hermes");
  option(out, "--hosts all", "Enrol every host this build offers");
  option(out, "--print-mdm <os>", "Print the device-management profile (macos, windows, linux)");
  option(out, "--emit-schedule-template <os>", "Print the periodic sync job template");
  option(out, "--apply", "Apply the managed profiles now");
  option(out, "--apply-mobileconfig", "Install the configuration profile");
  option(out, "--apply-schedule", "Install the periodic sync job");
  option(out, "", "Config keys: gateway_url, deployment_organization_uuid,");
  option(out, "", "[sync.trust] (gateway, key, source), [cowork] session_org_dir");
  entry(out, "sync", "Pull plugins + MCP allowlist from gateway into org-plugins");
  option(out, "--watch [--interval <secs>]", "Keep syncing on an interval");
  option(out, "--fresh", "Ignore the cached manifest");
  option(out, "--force-replay", "Apply even when the manifest is not newer");
  option(out, "--allow-unsigned", "Accept a manifest without a verifiable signature");
  option(out, "--allow-tofu", "Trust the gateway's key on first use");
  entry(out, "drive <status|sync|conflicts>", "Two-way sync of the workspace Drive folder");
  entry(out, "oauth-client <status|rotate>", "Manage the per-tenant OAuth client used to mint plugin-scoped hook tokens");
  out += '\n';
  entry(out, "update", "Install the newest build the gateway publishes, verifying its checksum (and on macOS its signature) first");
  option(out, "--check", "Report only; exit 1 if an update is available");
  option(out, "--yes", "Skip the confirmation prompt");
  entry(out, "validate", "End-to-end self-check (paths, gateway, creds, signatures)");
  entry(out, "doctor", "Diagnose common bridge failure modes (config, creds, gateway, loopback secret, pinned pubkey) with one line per check");
  entry(out, "uninstall", "Reverse install (metadata + staging)");
  option(out, "--purge", "Also remove stored PAT/credentials");
  entry(out, "device-enroll --token-file PATH", "Enroll an administrator-issued device credential");
  entry(out, "feedback-status", "Show installation receipt acknowledgment status");
  entry(out, "dev-web [--port N]", "(dev builds only) Serve the GUI web tree over HTTP");
  option(out, "--web-root DIR", "Folder to serve");
  entry(out, "gui", "Launch the native settings UI (Windows + macOS)");
  entry(out, "help", "Show this help");
  out += "\nEnv overrides:\n";
  entry(out, b.env("CONFIG"), "Path to " + cfg);
  entry(out, b.env("PAT"), "Inline PAT (overrides file-based [pat])");
  entry(out, b.env("EGRESS_ALLOWED_HOSTS"), "Comma-separated Cowork egress allowlist; `loopback`");
  entry(out, "", "expands to 127.0.0.1. Unset means no restriction.");
  return out;
}

}  // namespace veltranquist_bridge::cli
