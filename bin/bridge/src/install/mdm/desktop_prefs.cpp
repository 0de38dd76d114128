/*
 * Puts the Claude Desktop policy, and the bridge's trust record when a signing key is given, into
 * the managed-preferences folders. Whatever can fail without elevated rights comes first: the URL
 * check, building and staging the texts, the account name and the comparison with what is on disk.
 * The differing targets then go into one shell script that runs once with privileges. Afterwards
 * each target is read back against its wanted text, and from that point a failure is returned as
 * Partial with the receipts gathered so far. The credential helper is installed last, after the
 * preferences are verified.
 */
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install::mdm::desktop_prefs {

namespace {

namespace fs = std::filesystem;
using config::cat;

constexpr std::string_view kDesktopFile = "com.anthropic.claudefordesktop.plist";
constexpr std::string_view kMachineTarget = "/Library/Managed Preferences/com.anthropic.claudefordesktop.plist";

// One file to install: the staged copy, its destination and the text it must hold. The content
// pointer refers to strings local to install_desktop_prefs, which must stay unchanged until the
// verification loop is done.
struct Target {
  fs::path staged;
  fs::path path;
  const std::string* content;
};

// The quotes are required because "Managed Preferences" contains a space, which the shell would
// otherwise split into two arguments.
std::string quoted_path(const fs::path& path) { return elevation::shell_quote(sysproc::utf8_lossy(path.native())); }

// Writes the text as a JSON string, so quotes and control characters in a refused name show up
// escaped in the message.
std::string debug_text(std::string_view s) {
  std::string out;
  obs::format::append_json_string(out, s);
  return out;
}

// Copies the receipts, so the caller's vector stays intact, and puts the cause behind a shared
// pointer, because an MdmError cannot hold another one by value. Lines and policies stay empty.
MdmError partial(const std::vector<fsutil::FileReceipt>& receipts, MdmError source) {
  return MdmError::Partial{MdmApplication{{}, {}, receipts}, std::make_shared<const MdmError>(std::move(source))};
}

}  // namespace

// An unset user_name callback counts the same as a callback that finds no name. The result is used
// as a single folder name below the managed-preferences folder.
MdmResult<std::string> managed_prefs_user(const PrefsPlatform& platform) {
  auto name = platform.user_name ? platform.user_name() : std::nullopt;
  if (!name) return std::unexpected(MdmError::ManagedPrefsUserUnset{"the user database has no name for this user"});
  // quoted_path passes paths through utf8_lossy, so with an invalid name the script could write to
  // another path than the one verified later.
  if (!sysproc::is_valid_utf8(*name))
    return std::unexpected(MdmError::ManagedPrefsUserUnset{"the account name is not valid Unicode"});
  if (!config::store::is_safe_user_name(*name)) return std::unexpected(MdmError::ManagedPrefsUser{debug_text(*name)});
  return std::move(*name);
}

PrefsPlatform PrefsPlatform::current() {
  PrefsPlatform platform;
  // An unset or empty system_root leaves the default root in place.
  if (const auto& root = environment::current()->system_root; root && !root->empty()) platform.root.root = *root;
  platform.user_name = [] { return config::store::user_database_name(); };
  return platform;
}

MdmResult<> check_gateway_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::unexpected(MdmError::GatewayUrl{parsed.error().message()});
  const auto scheme = parsed->scheme();
  if (scheme == "https") return {};
  // A text such as "http:path" is a valid URI without a host, hence the authority test before the
  // host is examined.
  if (scheme == "http" && parsed->has_authority() && proxy_probe::host_is_loopback(parsed->encoded_host_and_port()))
    return {};
  return std::unexpected(MdmError::InsecureGateway{std::string(url)});
}

MdmResult<MdmApplication> install_desktop_prefs(const payload::MdmContext& context, std::string_view gateway_url,
                                                const std::optional<std::string>& signing_key,
                                                const PrefsPlatform& platform) {
  if (auto ok = check_gateway_url(gateway_url); !ok) return std::unexpected(std::move(ok.error()));
  auto desktop = payload::build_prefs_plist(context);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  std::error_code ec;
  // The staging directory has to outlive run_privileged, because the script copies from it.
  auto staging = elevation::StagingDir::make("veltranquist-mdm");
  if (!staging) {
    return std::unexpected(MdmError::Io{"create staging directory", fs::temp_directory_path(ec), staging.error()});
  }
  const fs::path staged_desktop = staging->path() / "claude.plist";
  if (auto w = fsutil::atomic_write_0600(staged_desktop, *desktop); !w)
    return std::unexpected(MdmError::Io{"stage policy", staged_desktop, w.error()});
  std::optional<std::string> bridge;
  const fs::path staged_bridge = staging->path() / "bridge.plist";
  if (signing_key) {
    auto text = payload::build_bridge_prefs_plist(*signing_key);
    if (!text) return std::unexpected(std::move(text.error()));
    bridge = std::move(*text);
    if (auto w = fsutil::atomic_write_0600(staged_bridge, *bridge); !w)
      return std::unexpected(MdmError::Io{"stage trust", staged_bridge, w.error()});
  }
  // Settled before any target path is formed, so a refused name ends the call before the
  // administrator prompt.
  auto user = managed_prefs_user(platform);
  if (!user) return std::unexpected(std::move(user.error()));

  const fs::path prefs = platform.root.resolve("/Library/Managed Preferences");
  // The machine-wide and the user's target share one staged file and one text.
  std::vector<Target> targets{{staged_desktop, prefs / kDesktopFile, &*desktop},
                              {staged_desktop, prefs / *user / kDesktopFile, &*desktop}};
  if (bridge)
    targets.push_back({staged_bridge, prefs / cat(config::store::bridge_policy_domain(), ".plist"), &*bridge});

  // With "set -e" a failed mkdir or install ends the script with an error instead of going on to
  // the next target.
  std::string script = "set -e\n";
  bool changes = false;
  for (const auto& target : targets) {
    auto current = fsutil::read_optional_bytes(target.path);
    // The read can succeed and still find no file, so both levels are tested. Equal bytes need no
    // write, and when that holds for every target no prompt appears.
    if (current && *current && **current == *target.content) continue;
    // A missing file must be written, and one this process may not read may still be writable for
    // the privileged script, so both count as changed. Other read errors stop here, before
    // anything is installed.
    if (!current && !current.error().is_not_found() && !current.error().is(std::errc::permission_denied))
      return std::unexpected(MdmError::Io{"read policy", target.path, current.error()});
    if (!target.path.has_parent_path()) return std::unexpected(MdmError::Resolve{"policy path parent"});
    script += cat("mkdir -p ", quoted_path(target.path.parent_path()), "\n");
    // For an account "user1" this installs claude.plist as /Library/Managed
    // Preferences/user1/com.anthropic.claudefordesktop.plist. The mode is set to 0644 whatever the
    // staged file has, since the staged 0600 would keep other accounts from reading it.
    script += cat("/usr/bin/install -m 0644 ", quoted_path(target.staged), " ", quoted_path(target.path), "\n");
    changes = true;
  }
  if (changes) {
    // Elsewhere there is no cfprefsd: under "set -e" the killall would fail
    // the script after the files were written.
    if (platform.os == schedule::Os::MacOs) script += "/usr/bin/killall cfprefsd\n";
    // A failure here carries no receipts, because nothing has been verified yet.
    if (auto ran = elevation::run_privileged(script, kPrompt); !ran)
      return std::unexpected(MdmError::Elevation{std::move(ran.error())});
  }

  std::vector<fsutil::FileReceipt> receipts;
  // Goes over the unchanged targets too, so the receipts cover the whole policy and not just what
  // this run wrote.
  for (const auto& target : targets) {
    auto receipt = fsutil::FileReceipt::verify(target.path, *target.content);
    if (!receipt)
      return std::unexpected(partial(receipts, MdmError::Io{"verify policy", target.path, receipt.error()}));
    receipts.push_back(std::move(*receipt));
  }
  // The preferences are already in place here, so a failure must still hand back their receipts.
  auto helper = claude_code_settings::install_credential_helper(gateway_url);
  if (!helper) return std::unexpected(partial(receipts, std::move(helper.error())));

  MdmApplication done;
  done.lines = {
      cat("verified: ", kMachineTarget),
      cat("verified: /Library/Managed Preferences/", *user, "/", kDesktopFile),
      cat("inferenceGatewayBaseUrl: ", gateway_url, "  (local proxy)"),
      "auth: inferenceGatewayApiKey = loopback secret (proxy-bound)",
  };
  // The same condition as for the killall above, so the restart is reported only when the script
  // performed it.
  if (changes && platform.os == schedule::Os::MacOs)
    done.lines.emplace_back("restarted cfprefsd (managed prefs picked up on next app launch)");
  for (std::string_view line : {
           "Verify: defaults read /Library/Managed\\ Preferences/com.anthropic.claudefordesktop",
           "Fully quit Bridge (Cmd+Q) and relaunch to pick up the new policy.",
           "",
           "Next step \xE2\x80\x94 configure an upstream model at the gateway:",
           "  Pointing Bridge at the gateway is half the flow. The gateway must also",
           "  have a provider+model route that accepts the model id Bridge requests",
           "  (e.g. claude-sonnet-5). If the gateway rejects the model, Bridge shows:",
           "    \"There's an issue with the selected model (<id>). It may not exist...\"",
           "  Configure upstream providers + model mappings in the gateway's provider settings",
           "  (API keys via env vars: ANTHROPIC_API_KEY / OPENAI_API_KEY / GEMINI_API_KEY)",
           "  and restart the gateway.",
       })
    done.lines.emplace_back(line);
  std::move(helper->lines.begin(), helper->lines.end(), std::back_inserter(done.lines));
  done.lines.emplace_back(
      "Claude Code (terminal): `install --apply --host claude-code` routes every session; `claude --settings <that "
      "file>` routes one session and leaves ~/.claude alone.");
  done.files = std::move(receipts);
  std::move(helper->receipts.begin(), helper->receipts.end(), std::back_inserter(done.files));
  return done;
}

}  // namespace veltranquist_bridge::install::mdm::desktop_prefs
