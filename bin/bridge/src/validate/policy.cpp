/*
 * Checks the policy values and files that steer Claude Desktop, Cowork and Claude Code, and writes
 * the findings as lines into the caller's Report. check_managed_policy first decides whether the
 * desktop policy applies to this machine; if not, it leaves a note and looks only at the Claude
 * Code policy folder. Otherwise it goes through the values in the store and then the folders on
 * disk. The helpers share nothing but the report and the store, and a problem found by one does
 * not stop the next.
 */
#include <veltranquist_bridge/validate/policy.hpp>

#include <system_error>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/claude_policy.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/text_join.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::validate::policy {

namespace fs = std::filesystem;
namespace cp = integration::claude_policy;
using report::Report;
using text::join;

namespace {

std::string trimmed(std::string_view s) { return std::string(veltranquist_identifiers::ascii::trim(s)); }

std::string label(std::string_view key) { return "policy " + std::string(key); }

// A value of blanks alone counts as missing. The ok line says "set" instead of quoting the value,
// which matters because one of the keys holds the gateway's API key.
void required_keys(Report& r, config::store::ConfigStore& store) {
  static constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
      {"allowedWorkspaceFolders",
       "missing — Cowork blocks on request_cowork_directory. Sync and approve the admin prompt."},
      {"inferenceProvider", "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."},
      {"inferenceGatewayBaseUrl",
       "missing — with inferenceProvider=gateway Cowork refuses to start any task. Sync and approve the admin prompt."},
      {"inferenceGatewayApiKey",
       "missing — Cowork cannot authenticate to the gateway. Sync and approve the admin prompt."},
  };
  for (const auto& [key, missing] : kRequired) {
    auto value = store.read_managed_policy(std::string(key));
    if (!value) {
      r.fail(label(key), "unreadable: " + value.error().message());
    } else if (!*value || trimmed(**value).empty()) {
      r.fail(label(key), std::string(missing));
    } else {
      r.ok(label(key), "set");
    }
  }
}

void managed_mcp_servers(Report& r, config::store::ConfigStore& store) {
  const std::string l = label("managedMcpServers");
  auto value = store.read_managed_policy("managedMcpServers");
  if (!value) return r.fail(l, "unreadable: " + value.error().message());
  if (!*value) return r.warn(l, "not written — sync");
  // An empty list is a legitimate result of a sync and so only informational, while an absent
  // value means that none has been written. Only blanks around the text are trimmed, so " [] "
  // matches but "[ ]" is reported as set.
  if (trimmed(**value) == "[]") return r.info(l, "none in manifest");
  r.ok(l, "set");
}

// Compares the trimmed text exactly and with case, so "True" does not match "true". A wrong value
// fails while an absent one only warns: disableAutoUpdates holding "false" gives "is false,
// expected true — sync to correct".
void expected_values(Report& r, config::store::ConfigStore& store) {
  static constexpr std::pair<std::string_view, std::string_view> kExpected[] = {
      {"disableEssentialTelemetry", "true"},    {"disableNonessentialTelemetry", "true"},
      {"disableNonessentialServices", "false"}, {"disableAutoUpdates", "true"},
      {"disableDeploymentModeChooser", "true"}, {"isLocalDevMcpEnabled", "false"},
  };
  for (const auto& [key, want] : kExpected) {
    auto value = store.read_managed_policy(std::string(key));
    if (!value) {
      r.fail(label(key), "unreadable: " + value.error().message());
    } else if (!*value) {
      r.warn(label(key), "not set — sync to enforce");
    } else if (trimmed(**value) == want) {
      r.info(label(key), **value);
    } else {
      r.fail(label(key), "is " + **value + ", expected " + std::string(want) + " — sync to correct");
    }
  }
}

// Here absence is the good state, the reverse of the required keys. The value is searched as plain
// text without parsing, so one test serves both keys whatever JSON shape they have; other contents
// are shown for information.
void builtin_tools(Report& r, config::store::ConfigStore& store) {
  for (std::string_view key : {"disabledBuiltinTools", "builtinToolPolicy"}) {
    auto value = store.read_managed_policy(std::string(key));
    if (!value) {
      r.fail(label(key), "unreadable: " + value.error().message());
    } else if (!*value) {
      r.ok(label(key), "absent");
    } else if ((*value)->find("Bash") != std::string::npos) {
      r.fail(label(key), "names Bash (" + **value + ") — Cowork shell denied; remove it");
    } else {
      r.info(label(key), **value);
    }
  }
}

void workspace_dir(Report& r) {
  // A brand without a workspace folder name has no such folder to check, so the report gets no
  // line at all.
  if (brand::get().workspace_dir_name.empty()) return;
  auto dir = config::paths::workspace_dir();
  if (!dir) return r.fail("workspace dir", "no home directory to resolve it under");
  std::error_code ec;
  // ec only keeps the call from throwing; a lookup error ends up in the "missing" line below.
  if (fs::is_directory(*dir, ec)) return r.ok("workspace dir", dir->string());
  r.fail("workspace dir", dir->string() + " missing — Cowork will prompt for it. Sync.");
}

void claude_code_policy_dir(Report& r) {
  const std::string l = "claude code policy dir";
  const fs::path dir = config::paths::claude_code_policy_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) return r.ok(l, "absent");
  // Collects the files that sync would remove, so that they end up in one failure line. Policies
  // the bridge did not write are not added, because sync leaves them alone; they get warnings of
  // their own.
  std::vector<std::string> shadowing;
  const fs::path mcp = dir / "managed-mcp.json";
  if (auto author = cp::managed_mcp_author(mcp); !author) {
    r.warn(l, mcp.string() + " unreadable: " + author.error().message());
  } else if (*author == cp::McpPolicyAuthor::Bridge) {
    shadowing.emplace_back("managed-mcp.json");
  } else if (*author == cp::McpPolicyAuthor::Foreign) {
    r.warn(l, mcp.string() + " is an MCP policy the bridge did not write; sync leaves it in place");
  }
  const fs::path settings = dir / "managed-settings.json";
  if (cp::holds_foreign_mcp_keys(settings))
    r.warn(l, settings.string() + " carries an MCP allowlist the bridge did not write; sync leaves it in place");
  // A read error and "nothing to strip" are separate results: the first gives a warning, the
  // second adds nothing to the list.
  if (auto stripped = cp::stripped_settings(settings); !stripped) {
    r.warn(l, settings.string() + " unreadable: " + stripped.error().message());
  } else if (*stripped) {
    shadowing.emplace_back("managed-settings.json");
  }
  if (!shadowing.empty())
    return r.fail(l, dir.string() + " holds " + join(shadowing, ", ") + " — Cowork tools shadowed; sync removes them");
  // Reached only when nothing is shadowing. A blank settings file gets its own wording, so that
  // its presence is not mistaken for a policy.
  if (fs::exists(settings, ec) && cp::is_blank_file(settings))
    return r.ok(l, settings.string() + " is empty (Claude Code reads it as {})");
  r.ok(l, "no MCP policy files");
}

void workspace_dashboards(Report& r) {
  auto dir = config::paths::workspace_artifacts_dir();
  // Without a folder path there is nothing to look for, so the line is left out rather than
  // reported as a failure.
  if (!dir) return;
  std::error_code ec;
  if (fs::is_regular_file(*dir / "manifest.json", ec)) return r.ok("workspace dashboards", dir->string());
  r.warn("workspace dashboards", "not staged — sync stages the dashboard bundle for the setup skills");
}

// Claude Desktop (with Cowork) has no Linux release: there its policy is
// checked only where its managed preferences exist under the system root.
bool desktop_policy_applicable() {
  // On every system but Linux the answer is settled here and the preference files are not looked
  // at.
  if constexpr (install::kRunningOs != install::schedule::Os::Linux) return true;
  const fs::path prefs = machine_root::current().resolve("/Library/Managed Preferences");
  constexpr std::string_view kFile = "com.anthropic.claudefordesktop.plist";
  std::error_code ec;
  if (fs::exists(prefs / kFile, ec)) return true;
  // Falls back to the preferences of the current user, kept in a subfolder with the user's name.
  // An empty name would lead back to the file tested above.
  auto user = basedirs::current_user_entry();
  return user && !user->name.empty() && fs::exists(prefs / user->name / kFile, ec);
}

}  // namespace

// An absent value adds no line, because required_keys has already reported that key as missing.
// The other cases run from unreadable through not a list and dropped entries to the folders that
// remain.
void check_workspace_folders(Report& r, const config::store::StoreResult<std::optional<std::string>>& value) {
  const std::string l = "policy workspace roots";
  if (!value) return r.warn("allowedWorkspaceFolders", "could not be read: " + value.error().message());
  if (!*value) return;
  auto audit = cp::audit_workspace_folders(**value);
  if (!audit) return r.fail(l, "allowedWorkspaceFolders is not a folder list: " + audit.error().message());
  // Does not return: the entries that passed are judged below as well, so one value can produce
  // two lines. The count picks the ending, "1 entry" or "2 entries".
  if (!audit->issues.empty()) {
    std::vector<std::string> entries;
    for (const auto& [entry, reason] : audit->issues) entries.push_back(entry + " (" + reason + ")");
    const auto n = audit->issues.size();
    r.fail(l, std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") +
                  " Claude Desktop drops as malformed: " + join(entries, "; ") + ". Sync.");
  }
  std::vector<std::string> folders;
  for (const auto& f : audit->folders) folders.push_back(f.path);
  // Covers both an empty list and one whose entries were all rejected.
  if (folders.empty()) return r.fail(l, "no valid entry — the Claude Desktop Code tab blocks every folder. Sync.");
  if (audit->allows_home()) return r.info(l, join(folders, ", "));
  r.warn(l,
         join(folders, ", ") + " — home is not allowed, so the Claude Code tab refuses every folder outside it. Sync.");
}

// allowedWorkspaceFolders is read twice on purpose: required_keys tests only that it is filled in,
// and check_workspace_folders then judges its contents.
void check_managed_policy(Report& r, config::store::ConfigStore& store) {
  if (!desktop_policy_applicable()) {
    r.info("claude desktop policy", "not applicable on this platform (Claude Desktop has no Linux release)");
    claude_code_policy_dir(r);
    return;
  }
  required_keys(r, store);
  check_workspace_folders(r, store.read_managed_policy("allowedWorkspaceFolders"));
  managed_mcp_servers(r, store);
  expected_values(r, store);
  builtin_tools(r, store);
  workspace_dir(r);
  claude_code_policy_dir(r);
  workspace_dashboards(r);
}

}  // namespace veltranquist_bridge::validate::policy
