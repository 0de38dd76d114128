/*
 * Removes the bridge step by step, with uninstall as the driver and the helpers above it each
 * taking one kind of leftover. It first reads from the metadata folder which plugins the sync
 * placed and clears Claude Code's settings, since both need files that are deleted right after.
 * Folders, org plugins, scheduled jobs, the Linux environment and the managed profile follow, and
 * a purge comes last. Helpers hand failures back as expected values; the MdmError ones pass
 * through profile_error, which logs and wraps them.
 */
#include <veltranquist_bridge/install/uninstall.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/linux_env.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::install {

namespace {

namespace fs = std::filesystem;
namespace ccs = mdm::claude_code_settings;
namespace ccp = mdm::claude_code_policy;
using config::cat;
using mdm::MdmError;
using mdm::MdmResult;

constexpr std::string_view kTarget = "veltranquist_bridge::install";
constexpr std::string_view kProfilesTool = "/usr/bin/profiles";
constexpr std::string_view kDesktopPrefs = "com.anthropic.claudefordesktop.plist";

std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }
// Every path put into a privileged script goes through here, so spaces or quotes in it cannot
// split or end the shell word.
std::string quoted(const Path& p) { return elevation::shell_quote(display(p)); }
fsutil::IoError from_ec(const std::error_code& ec) { return fsutil::IoError(ec, ec.message()); }

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as present. A
// missing entry yields false; other failures, such as a denied lookup, become an Io error carrying
// the caller's action.
MdmResult<bool> exists(const Path& path, std::string_view action) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(MdmError::Io{action, path, from_ec(ec)});
  return fs::exists(st);
}

// Removes `path` with all it holds; a missing one is fine.
InstallResult<> remove_tree(const Path& path) {
  std::error_code ec;
  // remove_all does not follow symlinks: a link inside the tree is deleted and its target stays.
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(InstallError::Remove{path, from_ec(ec)});
  return {};
}

// The plugins the sync run holds install stamps for, in the metadata folder
// beside the last-sync record: the stamps outlive that record, which a
// sign-out or a change of gateway deletes.
std::vector<std::string> stamped_plugins(const Path& meta) {
  // A name is the file name less its last extension: "a.b.json" gives "a.b", while "a.txt" is
  // passed over. A folder that is missing or cannot be read ends the loop without an error,
  // leaving the names found so far.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(meta / "plugin-stamps", ec), end; !ec && it != end; it.increment(ec)) {
    const Path file = it->path();
    if (file.extension() == ".json") names.push_back(sysproc::utf8_lossy(file.stem().native()));
  }
  return names;
}

// Deletes the directories right under root whose names are in present, and returns the other
// directory names sorted. With folders a, b and .cache and present {a, x}, a is deleted, b is
// returned, and .cache is neither touched nor reported.
InstallResult<std::vector<std::string>> sweep_org_plugins(const Path& root, const std::vector<std::string>& present) {
  std::vector<std::string> kept;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // No plugin folder at all means nothing to sweep, which is a success with an empty list.
  if (ec == std::errc::no_such_file_or_directory) return kept;
  if (ec) return std::unexpected(InstallError::Enumerate{root, from_ec(ec)});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(InstallError::Enumerate{root, from_ec(ec)});
    const Path entry = it->path();
    // The type is read without following links, so a symlink to a directory fails the is_directory
    // test below and is left alone.
    const auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(InstallError::Enumerate{entry, from_ec(ec)});
    const std::string name = sysproc::utf8_lossy(entry.filename().native());
    if (!fs::is_directory(type) || name.starts_with(".")) continue;
    if (std::find(present.begin(), present.end(), name) != present.end()) {
      if (auto removed = remove_tree(entry); !removed) return std::unexpected(std::move(removed.error()));
    } else {
      kept.push_back(name);
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this test a half-read folder would pass as fully swept.
  if (ec) return std::unexpected(InstallError::Enumerate{root, from_ec(ec)});
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Here a missing file is an error, unlike in exists: the script that ran before is expected to
// have written it, so its absence must not read as "no profile".
MdmResult<boost::json::value> read_json(const Path& path, std::string_view action) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(MdmError::Io{action, path, std::move(text.error())});
  if (!*text) return std::unexpected(MdmError::Io{action, path, fsutil::IoError::from_errno(ENOENT)});
  auto value = veltranquist_json::parse_raw(**text);
  if (!value) return std::unexpected(MdmError::Json{path, value.error().message()});
  return std::move(*value);
}

// The Claude Code helper files and records the bridge left, and the
// configuration profile and managed preferences; true when something was removed.
MdmResult<bool> remove_managed_profile(const Platform& platform) {
  // Tracks the helper script and the standalone settings only. The record files deleted further
  // down do not count towards the result.
  bool removed_files = false;
  auto helper = ccs::helper_script_path();
  if (!helper) return std::unexpected(MdmError::Resolve{"helper path"});
  auto standalone = ccs::standalone_settings_path();
  if (!standalone) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  for (const Path& file : {*helper, *standalone}) {
    auto there = exists(file, "read");
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) continue;
    if (auto r = fsutil::remove::remove_verified(file); !r)
      return std::unexpected(MdmError::Io{"remove", file, r.error()});
    removed_files = true;
  }
  for (const auto& record : {ccp::picker_record_path(), ccp::permissions_record_path(), ccp::record_path()}) {
    // A record whose path cannot be resolved is skipped, whereas an unresolved helper or settings
    // path above ends the run.
    if (!record) continue;
    std::error_code ec;
    fs::remove(*record, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(MdmError::Io{"remove", *record, from_ec(ec)});
  }

  auto user = mdm::desktop_prefs::managed_prefs_user(platform.prefs);
  if (!user) return std::unexpected(std::move(user.error()));
  const Path prefs = platform.prefs.root.resolve("/Library/Managed Preferences");
  // The desktop app's plist can sit in the machine-wide folder or in the user's subfolder; the
  // third entry is the bridge's own policy domain.
  const Path candidates[] = {prefs / kDesktopPrefs, prefs / *user / kDesktopPrefs,
                             prefs / cat(config::store::bridge_policy_domain(), ".plist")};
  // Serves twice: a plist found here forces the profile inspection when the tool exists, and it is
  // the list for the rm script later.
  std::vector<Path> existing;
  for (const auto& file : candidates) {
    auto there = exists(file, "read policy");
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) existing.push_back(file);
  }

  const std::string_view id = mdm::payload::kProfileIdentifier;
  bool profile_installed = false;
  // The listing also tells whether this system has configuration profiles at
  // all: without the profiles tool there is none to inspect or remove.
  auto listed = platform.tools->run(std::string(kProfilesTool), {"list", "-type", "configuration"});
  if (!listed && !config::store::tools::is_tool_unavailable(listed.error()))
    return std::unexpected(MdmError::Io{"list profiles", Path(kProfilesTool), std::move(listed.error())});
  bool inspect = false;
  if (listed) {
    // This first listing runs without elevation and only decides whether to ask for it. A plist on
    // disk, a non-zero exit or the identifier in the output is enough. With status 0, no
    // identifier and no plist, inspect stays false and the user sees no prompt.
    inspect =
        !existing.empty() || listed->status != 0 || sysproc::utf8_lossy(listed->out).find(id) != std::string::npos;
  }
  // Returns before any elevated step when there is nothing to look at.
  if (!inspect && existing.empty()) return removed_files;
  if (inspect) {
    auto staging = elevation::StagingDir::make("veltranquist-profile");
    if (!staging) {
      std::error_code ec;
      return std::unexpected(
          MdmError::Io{"stage profile removal", fs::temp_directory_path(ec), std::move(staging.error())});
    }
    const Path plist = staging->path() / "profiles.plist";
    const Path before = staging->path() / "profiles-before.json";
    const Path after = staging->path() / "profiles.json";
    // Used twice in the script and writing to the same plist each time, so the first listing has
    // to be converted to JSON before the second one overwrites it.
    const std::string show =
        cat("/usr/bin/profiles show -type configuration -output stdout-xml > ", quoted(plist), "\n");
    // One elevated run lists, removes and lists again, so one run_privileged call covers it all.
    // "|| true" keeps set -e from stopping at a failed removal; the second listing decides the
    // outcome instead. The chmod lets this unprivileged process read files created by the
    // privileged one.
    const std::string script =
        cat("set -e\n", show, "/usr/bin/plutil -convert json -o ", quoted(before), " ", quoted(plist), "\n",
            "chmod 0644 ", quoted(before), "\n", "/usr/bin/profiles remove -identifier ", id, " || true\n", show,
            "/usr/bin/plutil -convert json -o ", quoted(after), " ", quoted(plist), "\n", "chmod 0644 ", quoted(after),
            "\n");
    if (auto ran = elevation::run_privileged(script, kProfilePrompt); !ran)
      return std::unexpected(MdmError::Elevation{std::move(ran.error())});
    auto initial = read_json(before, "read initial profiles");
    if (!initial) return std::unexpected(std::move(initial.error()));
    // Taken from the listing before the removal, so a profile that was never there is not reported
    // as removed.
    profile_installed = profile_mentions(*initial);
    auto evidence = read_json(after, "read profile removal evidence");
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    // The proof of removal is the second listing, not an exit status. A profile that the tool
    // could not take off ends up here.
    if (profile_mentions(*evidence)) {
      return std::unexpected(MdmError::RemovalIncomplete{
          "configuration profile", cat(id, " is still installed; remove it through System Settings or MDM")});
    }
  }
  if (!existing.empty()) {
    std::string script = "set -e\n";
    // With -f a plist that has vanished since the check, for instance along with its profile, does
    // not stop the script under set -e.
    for (const auto& file : existing) script += cat("rm -f ", quoted(file), "\n");
    // Only macOS has a preferences daemon caching the documents.
    if (platform.os == schedule::Os::MacOs) script += "/usr/bin/killall cfprefsd\n";
    if (auto ran = elevation::run_privileged(script, kPrefsPrompt); !ran)
      return std::unexpected(MdmError::Elevation{std::move(ran.error())});
    // Checks all three candidates again and not just those found earlier, so a plist that appeared
    // in the meantime is caught too.
    for (const auto& file : candidates) {
      auto there = exists(file, "verify removal");
      if (!there) return std::unexpected(std::move(there.error()));
      if (*there) return std::unexpected(MdmError::RemovalIncomplete{"managed preferences plist", display(file)});
    }
    return true;
  }
  // Reached when the profiles were inspected but no plist existed. False here makes uninstall
  // report NotInstalled.
  return removed_files || profile_installed;
}

// What a purge takes besides the credentials: the installation's identity,
// the loopback secret, and what the bridge recorded in its log folder. Only
// the configuration stays.
InstallResult<> purge_installation_files() {
  std::vector<Path> files;
  for (const auto& p : {proxy::identity::install_id_path(), proxy::secret::secret_path()}) {
    if (p) files.push_back(*p);
  }
  if (auto logs = obs::tracing_init::log_dir()) {
    std::error_code ec;
    // Collects first and deletes afterwards, so the folder does not change while it is being read.
    // A folder that cannot be read ends the loop quietly.
    for (fs::directory_iterator it(*logs, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Matches by prefix to take in rotated files: "activity.jsonl.1" goes as well as
      // "activity.jsonl". Files with other names stay.
      if (name.starts_with("bridge.") || name.starts_with("bridge-crash-") || name.starts_with("activity.jsonl"))
        files.push_back(it->path());
    }
  }
  for (const auto& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(InstallError::Remove{file, fsutil::IoError(ec, ec.message())});
  }
  return {};
}

// The text is taken before the error is moved into the result. Failures from Claude Code's
// settings and the Linux environment come through here too and are logged with the same words.
InstallError profile_error(MdmError error) {
  const std::string text = error.message();
  obs::warn(kTarget, cat("profile remove failed: ", text));
  return InstallError::ManagedProfileRemove{ManagedProfileRemoveError::Mdm{std::move(error)}};
}

}  // namespace

// Both pointers are borrowed, so ctx has to stay alive until uninstall has returned.
UninstallInputs UninstallInputs::of(BridgeContext& ctx) {
  return UninstallInputs{&schedule::process_status(), &ctx.plugin_tokens().store()};
}

// Descends through arrays and objects and stops at the first match. {"a":[1,{"b":id}]} is true and
// {id:1} is false. The whole string must be equal, unlike the substring search over the text
// listing; numbers, booleans and null never match.
bool profile_mentions(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return *s == mdm::payload::kProfileIdentifier;
  if (const auto* a = value.if_array()) return std::any_of(a->begin(), a->end(), profile_mentions);
  if (const auto* o = value.if_object()) {
    return std::any_of(o->begin(), o->end(), [](const auto& member) { return profile_mentions(member.value()); });
  }
  return false;
}

// inputs.cache must be set on every run and inputs.secrets whenever purge is true, as both are
// dereferenced here.
InstallResult<UninstallReport> uninstall(bool purge, const UninstallInputs& inputs, const Platform& platform) {
  const auto org = config::paths::org_plugins_effective();
  auto meta = config::paths::dirs::bridge_metadata_dir();
  if (!meta) return std::unexpected(InstallError::MetadataUnresolvable{});
  obs::info(kTarget, "uninstall", {{"purge", purge ? "true" : "false"}, {"bridge", display(*meta)}});
  // An unreadable record ends the run before anything is deleted, while the list of plugins to
  // remove is still unknown.
  auto last = last_sync::read_last_sync(*meta / "last-sync.json");
  if (!last) return std::unexpected(InstallError::LastSync{std::move(last.error())});
  std::vector<std::string> present = *last ? (*last)->present_plugins : std::vector<std::string>{};
  // Names may now appear twice, which is harmless because the sweep only asks whether a name is in
  // the list.
  for (auto& name : stamped_plugins(*meta)) present.push_back(std::move(name));

  // Claude Code's settings first: taking the bridge's entries out of them
  // reads the records kept in the metadata folder.
  if (auto cleared = ccs::clear_bridge_settings(); !cleared)
    return std::unexpected(profile_error(std::move(cleared.error())));

  // Filled in step by step, but the caller gets it only if every step succeeds.
  UninstallReport report;
  report.profile.identifier = std::string(mdm::payload::kProfileIdentifier);
  std::error_code ec;
  // Checks the link itself, so a dangling one is removed too. Exactly one of removed_metadata and
  // absent_metadata gets set.
  if (fs::exists(fs::symlink_status(*meta, ec))) {
    if (auto removed = remove_tree(*meta); !removed) return std::unexpected(std::move(removed.error()));
    report.removed_metadata = *meta;
  } else {
    report.absent_metadata = *meta;
  }
  for (const auto& dir : {config::paths::dirs::bridge_staging_dir(), config::paths::dirs::bridge_update_dir()}) {
    if (!dir) continue;
    if (auto removed = remove_tree(*dir); !removed) return std::unexpected(std::move(removed.error()));
  }
  auto kept = sweep_org_plugins(org.path, present);
  if (!kept) return std::unexpected(std::move(kept.error()));
  report.kept_org_plugins = std::move(*kept);

  // The local variable shares its name with the namespace. The calls below still compile because a
  // name before :: is looked up only among namespaces, types and templates.
  auto schedule = schedule::remove_schedule(*inputs.cache, *platform.tools, platform.os);
  if (!schedule) return std::unexpected(InstallError::ScheduleRemove{std::move(schedule.error())});
  report.schedule = std::move(*schedule);
  // The login item goes with the sync job: nothing should start a removed bridge.
  if (auto login = schedule::remove_gui_autostart(*inputs.cache, *platform.tools, platform.os); !login)
    return std::unexpected(InstallError::ScheduleRemove{std::move(login.error())});

  // What `install --apply` wrote on Linux in place of managed preferences.
  if (platform.os == schedule::Os::Linux) {
    auto env = linux_env::remove();
    if (!env) return std::unexpected(profile_error(std::move(env.error())));
    report.environment = std::move(*env);
  }
  auto profile = remove_managed_profile(platform);
  if (!profile) return std::unexpected(profile_error(std::move(profile.error())));
  report.profile.outcome = *profile ? ProfileRemoval::Outcome::Removed : ProfileRemoval::Outcome::NotInstalled;

  // Placed last so that the credentials are still there if an earlier step fails.
  if (purge) {
    auto purged = auth::setup::logout(*inputs.secrets);
    if (!purged) return std::unexpected(InstallError::CredentialPurge{std::move(purged.error())});
    report.purged = purged->pat_file;
    if (auto gone = purge_installation_files(); !gone) return std::unexpected(std::move(gone.error()));
  }
  return report;
}

}  // namespace veltranquist_bridge::install
