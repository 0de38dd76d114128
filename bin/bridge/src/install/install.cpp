/*
 * Carries out an install as a fixed series of steps: make the org-plugins and metadata folders,
 * write the version sentinel, set the gateway and pin the public key if given, produce the policy
 * and, if asked, the schedule. Finished steps go into a list, and a failure from the folders on
 * returns as `InstallError::Partial` with that list; nothing is rolled back. The order matters,
 * since the pin reads the configuration that the gateway step has just edited. Under sudo,
 * `hand_back_to_sudo_user` gives created files to the invoking user. The external tools, the clock
 * and the sudo user come in through `Platform`.
 */
#include <veltranquist_bridge/install/install.hpp>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/config/write_file.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/install/bootstrap.hpp>
#include <veltranquist_bridge/install/linux_env.hpp>
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install {

namespace {

namespace fs = std::filesystem;
using config::cat;

constexpr std::string_view kTarget = "veltranquist_bridge::install";
// Bounds the ownership walk: after this many matching entries `tree_owned_by` answers without
// reading on, however large the tree is.
constexpr std::size_t kOwnershipWalkLimit = 4096;
constexpr std::string_view kDevicePane = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }

fsutil::IoError from_ec(const std::error_code& ec) { return fsutil::IoError(ec, ec.message()); }

fsutil::IoResult<> create_all(const Path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fsutil::io_context("create " + display(dir), ec));
  return {};
}

fsutil::IoResult<Path> metadata_dir() {
  auto meta = config::paths::dirs::bridge_metadata_dir();
  if (!meta) return std::unexpected(fsutil::IoError::other("bridge metadata dir unresolvable"));
  if (auto made = create_all(*meta); !made) return std::unexpected(made.error());
  return *meta;
}

// macOS keeps them at fixed paths; Linux distributions differ (Debian has no
// /usr/sbin/chown), so there they are found on PATH.
std::string id_tool(Os os) { return os == Os::Linux ? "id" : "/usr/bin/id"; }
std::string chown_tool(Os os) { return os == Os::Linux ? "chown" : "/usr/sbin/chown"; }

// One numeric id of `user` from id.
fsutil::IoResult<unsigned> lookup_id(ToolRunner& tools, Os os, std::string_view flag, const std::string& user) {
  auto ran = tools.run(id_tool(os), {std::string(flag), user});
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0)
    return std::unexpected(fsutil::IoError::other(cat("id ", flag, " ", user, " exited ", ran->status)));
  if (!sysproc::is_valid_utf8(ran->out))
    return std::unexpected(fsutil::IoError::other(cat("id ", flag, " ", user, ": output is not UTF-8")));
  // A view into `ran->out`, which outlives it. The output `501\n` is trimmed to `501`.
  std::string_view text = ran->out;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  unsigned value = 0;
  // For an unsigned value `from_chars` takes no sign, reports overflow as an error and stops at
  // the first non-digit. Comparing `end` with the end of the text turns down output such as `501
  // 20`, of which it would read only `501`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
    return std::unexpected(fsutil::IoError::other(cat("id ", flag, " ", user, ": not a number: ", text)));
  return value;
}

// Checks `path` itself, since `tree_owned_by` looks only at what lies below it. `lstat` judges a
// link by its own owner, not by its target's.
fsutil::IoResult<bool> owned(const Path& path, unsigned uid, unsigned gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fsutil::IoError::from_errno(errno));
  if (st.st_uid != uid || st.st_gid != gid) return false;
  return S_ISDIR(st.st_mode) ? tree_owned_by(path, uid, gid) : fsutil::IoResult<bool>(true);
}

mdm::payload::SnippetOs snippet_os(Os os) {
  switch (os) {
    case Os::MacOs: return mdm::payload::SnippetOs::MacOs;
    case Os::Windows: return mdm::payload::SnippetOs::Windows;
    case Os::Linux: return mdm::payload::SnippetOs::Linux;
  }
  return mdm::payload::SnippetOs::MacOs;
}

// The configuration profile written and handed to System Settings.
mdm::MdmResult<MdmDisplay> prepare_mobileconfig(const mdm::payload::MdmContext& context, std::string_view origin,
                                                const std::optional<std::string>& pubkey, const Platform& platform) {
  // Checked before anything is written, so a refused URL leaves no profile behind.
  if (auto ok = mdm::desktop_prefs::check_gateway_url(origin); !ok) return std::unexpected(std::move(ok.error()));
  auto profile = mdm::payload::build_mobileconfig(context, pubkey);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const std::string name = cat(brand::get().slug, ".mobileconfig");
  auto path = config::paths::dirs::write_persistent_profile(name, *profile);
  if (!path) return std::unexpected(mdm::MdmError::Io{"write", Path(name), std::move(path.error())});
  auto opened = platform.tools->run("/usr/bin/open", {display(*path)});
  // A tool that could not start and one that exited with an error count alike. The profile is
  // written by then, so this changes only the advice to the user and does not fail the step.
  const bool opened_profile = opened && opened->status == 0;
  auto pane = platform.tools->run("/usr/bin/open", {std::string(kDevicePane)});
  if (!pane || pane->status != 0) obs::warn(kTarget, "could not open the Device Management pane");
  std::vector<std::string> lines{cat("wrote mobileconfig: ", display(*path)),
                                 cat("payload identifier: ", mdm::payload::kProfileIdentifier)};
  if (!opened_profile) {
    lines.push_back(cat("could not auto-open System Settings; double-click ", display(*path), " manually."));
  } else {
    lines.emplace_back(
        "opened System Settings \xE2\x80\xBA Device Management \xE2\x80\x94 approve the profile within 8 minutes, then "
        "relaunch Bridge.");
  }
  lines.emplace_back("For fleet deployment, distribute this file via Jamf/Intune/Mosyle instead.");
  return MdmDisplay{mdm_display::MobileconfigPrepared{std::move(lines)}};
}

// Takes the first of three ways that fits: `apply_mobileconfig` writes a profile, `apply` changes
// the system's settings, and with neither the policy is only returned as text. With both flags set
// the profile wins and `apply` is not looked at.
InstallResult<MdmDisplay> policy_step(const InstallOptions& options, const InstallInputs& inputs, const Path& binary,
                                      const Platform& platform) {
  const std::string origin = inputs.endpoint.origin();
  auto overrides = profile_inputs::ProfileFacts::persisted_overrides(config::Config::load());
  if (!overrides)
    return std::unexpected(InstallError::MdmApply{mdm::MdmError::ProfileFacts{std::move(overrides.error())}});
  const mdm::payload::MdmContext context{inputs.endpoint,
                                         inputs.registry ? *inputs.registry : mcp_registry::McpRegistry{},
                                         std::move(*overrides), options.egress_allowed_hosts};
  if (options.apply_mobileconfig) {
    // Only macOS installs configuration profiles.
    if (platform.os != Os::MacOs) return std::unexpected(InstallError::MobileconfigUnsupported{});
    auto prepared = prepare_mobileconfig(context, origin, options.pubkey, platform);
    if (!prepared) return std::unexpected(InstallError::MobileconfigApply{std::move(prepared.error())});
    return std::move(*prepared);
  }
  if (options.apply) {
    // Each system's form is applied only by a binary of that system.
    const Os target = options.print_mdm.value_or(platform.os);
    // `print_mdm` also names the system to apply for: with `apply` on a Linux host and `print_mdm`
    // set to Windows, `target` is Windows and the step fails with `WrongHostOs` before any setting
    // is changed.
    if (target != platform.os)
      return std::unexpected(InstallError::MdmApply{mdm::MdmError::WrongHostOs{schedule::os_name(target)}});
    if (target == Os::Linux) {
      auto applied = linux_env::apply(origin, binary, platform);
      if (!applied) return std::unexpected(InstallError::MdmApply{std::move(applied.error())});
      return MdmDisplay{mdm_display::Applied{Os::Linux, std::move(*applied)}};
    }
    auto applied = mdm::desktop_prefs::install_desktop_prefs(context, origin, options.pubkey, platform.prefs);
    if (!applied) return std::unexpected(InstallError::MdmApply{std::move(applied.error())});
    return MdmDisplay{mdm_display::Applied{Os::MacOs, std::move(*applied)}};
  }
  // No host check here: nothing is applied, so one system may print the form of another.
  const Os os = options.print_mdm.value_or(platform.os);
  return MdmDisplay{mdm_display::Snippet{os, mdm::payload::snippet(snippet_os(os), origin)}};
}

InstallResult<Path> bootstrap_folders(const config::paths::OrgPluginsLocation& org, const Path& binary,
                                      const Platform& platform) {
  // A lambda, so that the I/O failures of these steps come out at one place, where they are sorted
  // into a refused system folder or a plain bootstrap failure.
  auto made = [&]() -> fsutil::IoResult<Path> {
    // Only a system folder this run creates goes to the user; one that was
    // there before may hold what an administrator put in it.
    std::error_code seen;
    // Has to be asked before `create_all`, after which the folder exists either way. When `exists`
    // cannot tell, it returns false and sets `seen`; the last test then counts the folder as not
    // made here, which keeps the home check in `hand_back_to_sudo_user`.
    const bool made_here = org.scope == config::paths::OrgPluginsScope::System && !fs::exists(org.path, seen) && !seen;
    if (auto r = create_all(org.path); !r) return std::unexpected(r.error());
    auto meta = metadata_dir();
    if (!meta) return meta;
    if (auto r = hand_back_to_sudo_user(org.path, platform, made_here); !r) return std::unexpected(r.error());
    if (auto r = hand_back_to_sudo_user(*meta, platform); !r) return std::unexpected(r.error());
    return meta;
  }();
  if (made) return std::move(*made);
  // A denied user-scope folder gets the plain error instead, since the advice to run again as root
  // is about the system path.
  if (made.error().is(std::errc::permission_denied) && org.scope == config::paths::OrgPluginsScope::System) {
    std::string bin = binary.empty() ? std::string(brand::get().slug) : display(binary);
    // The text names the folder already; the cause alone follows it.
    return std::unexpected(
        InstallError::SystemOrgPluginsDenied{org.path, std::move(bin), from_ec(made.error().code())});
  }
  return std::unexpected(InstallError::Bootstrap{std::move(made.error())});
}

}  // namespace

Platform Platform::current() {
  Platform p;
  p.tools = config::store::tools::system_tool_runner();
  // Looked up when `install` calls it, not here, so a failure comes back as
  // `InstallError::BinaryPath`.
  p.executable = []() -> fsutil::IoResult<Path> {
    auto exe = sysproc::running_executable();
    if (!exe) return std::unexpected(from_ec(exe.error()));
    return std::move(*exe);
  };
  p.prefs = mdm::desktop_prefs::PrefsPlatform::current();
  p.now = [] { return std::chrono::system_clock::now(); };
  // Read here, where the platform is captured, and nowhere else.
  const auto who = environment::SudoInvoker::of_process();
  p.sudo_user = who.sudo_user;
  // Without an account `sudo_home` stays unset, and `hand_back_to_sudo_user` then hands over only
  // a path passed with `made_here`.
  if (auto account = environment::sudo_account(who)) p.sudo_home = Path(account->home);
  return p;
}

InstallInputs InstallInputs::of(BridgeContext& ctx) {
  return InstallInputs{ctx.mcp_registry(), ctx.proxy().loopback(), &schedule::process_status()};
}

// Walks the tree with a stack of its own and stops at the first entry with another owner or group.
// `path` itself is not judged, and an empty folder answers true.
fsutil::IoResult<bool> tree_owned_by(const Path& path, unsigned uid, unsigned gid) {
  std::vector<Path> stack{path};
  std::size_t matched = 0;
  while (!stack.empty()) {
    Path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fsutil::io_context(display(dir), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fsutil::io_context(display(dir), ec));
      struct stat st {};
      // `lstat` sees a link to a folder as a link, so it is not pushed below; the walk does not
      // leave `path` through links or go round in a cycle of them.
      if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(fsutil::IoError::from_errno(errno));
      if (st.st_uid != uid || st.st_gid != gid) return false;
      // Counts first, then compares: the 4096th matching entry ends the walk with true.
      if (++matched >= kOwnershipWalkLimit) return true;
      if (S_ISDIR(st.st_mode)) stack.push_back(it->path());
    }
    // On failure `increment` leaves the end iterator, so the loop simply stops. Without this test
    // a folder read only halfway would pass as fully checked.
    if (ec) return std::unexpected(fsutil::io_context(display(dir), ec));
  }
  return true;
}

// Resolves the path, decides whether it may change hands, looks up the user's ids and runs chown
// only if an owner differs. Having nothing to do counts as success, so a run without sudo passes
// straight through.
fsutil::IoResult<> hand_back_to_sudo_user(const Path& path, const Platform& platform, bool made_here) {
  if (!platform.sudo_user) return {};
  const std::string& user = *platform.sudo_user;
  if (!sysproc::is_valid_utf8(user)) return std::unexpected(fsutil::IoError::other("SUDO_USER is not valid Unicode"));
  if (user.empty() || user == "root") return {};
  // Resolved, so that a link in the user's folders cannot lead the chown out.
  std::error_code ec;
  const Path target = fs::canonical(path, ec);
  if (ec) return std::unexpected(fsutil::io_context(display(path), ec));
  // `weakly_canonical` accepts a home that does not exist. `ec` is clear at this point, so in the
  // test below it tells about the home alone.
  const Path home = platform.sudo_home ? fs::weakly_canonical(*platform.sudo_home, ec) : Path();
  // Outside the home only a folder made by this run changes hands. An unknown home is an empty
  // path, and `/` has no relative part either, so both fail `has_relative_path()`; a home of `/`
  // would otherwise contain every path.
  if (!made_here && (ec || !home.has_relative_path() || !environment::lies_within(target.string(), home.string()))) {
    obs::warn(kTarget, "left with root: not in the sudo user's home", {{"path", display(target)}});
    return {};
  }
  auto uid = lookup_id(*platform.tools, platform.os, "-u", user);
  if (!uid) return std::unexpected(uid.error());
  auto gid = lookup_id(*platform.tools, platform.os, "-g", user);
  if (!gid) return std::unexpected(gid.error());
  auto already = owned(target, *uid, *gid);
  if (!already) return std::unexpected(already.error());
  // Lets a repeated install skip chown when the owner is already right.
  if (*already) return {};
  // Numbers, not names: uid 501 and gid 20 become `501:20`, the same ids that `owned` compares
  // afterwards.
  auto ran = platform.tools->run(chown_tool(platform.os), {"-R", cat(*uid, ":", *gid), display(target)});
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0)
    return std::unexpected(
        fsutil::IoError::other(cat("chown ", display(target), " for ", user, " exited ", ran->status)));
  // Exit status 0 alone does not count as proof; the ownership is read again.
  auto now_owned = owned(target, *uid, *gid);
  if (!now_owned) return std::unexpected(now_owned.error());
  if (!*now_owned)
    return std::unexpected(fsutil::IoError::other(cat(display(target), ": ownership verification failed")));
  return {};
}

InstallResult<InstallReport> install(const InstallOptions& options, const InstallInputs& inputs,
                                     const Platform& platform) {
  obs::info(kTarget, "install", {{"apply", options.apply ? "true" : "false"}});
  auto binary = platform.executable();
  // Comes before the first step, so this error returns bare and not inside a `Partial`.
  if (!binary) return std::unexpected(InstallError::BinaryPath{std::move(binary.error())});
  const auto org = config::paths::org_plugins_effective();

  std::vector<InstallStep> done;
  // Copies `done` as it stands at the failure. It is used from the folder step on, so a run that
  // fails there reports a `Partial` with an empty list.
  auto partial = [&](InstallError error) {
    return std::unexpected(InstallError::Partial{done, std::make_shared<const InstallError>(std::move(error))});
  };

  if (auto folders = bootstrap_folders(org, *binary, platform); !folders) return partial(std::move(folders.error()));
  done.emplace_back(step::Directory{org.path});

  // The folder exists by now; the call is for its path, since the one from `bootstrap_folders` was
  // not kept.
  auto meta = metadata_dir();
  if (!meta) return partial(InstallError::Sentinel{std::move(meta.error())});
  const bootstrap::VersionSentinel sentinel{display(*binary), std::string(brand::get().version),
                                            bootstrap::install_time(platform.now()), options.gateway};
  auto written = bootstrap::write_version_sentinel(*meta, sentinel);
  if (!written) return partial(InstallError::Sentinel{std::move(written.error())});
  // Written after the folders were handed back: under sudo the record would
  // otherwise be root's, and private, so the user's `doctor` could not read it.
  if (auto mine = hand_back_to_sudo_user(*written, platform); !mine)
    return partial(InstallError::Sentinel{std::move(mine.error())});
  done.emplace_back(step::Sentinel{*written});

  if (options.gateway) {
    auto edited = config::write::edit([&](config::write::Document& doc) {
      return config::write::set(doc, config::write::KeyPath{"gateway_url"}, *options.gateway);
    });
    if (!edited) return partial(InstallError::Config{std::move(edited.error())});
    done.emplace_back(step::GatewayConfigured{});
  }

  if (options.pubkey) {
    // Loaded after the edit above, because the key is pinned to the gateway the configuration
    // names now. With `gateway` and `pubkey` both given that is the new URL; with `pubkey` alone
    // it is the one set earlier, or the default.
    auto loaded = config::Config::load();
    if (!loaded) return partial(InstallError::ConfigRead{std::move(loaded.error())});
    const std::string gateway = config::profile::gateway_url_or_default(loaded->gateway_url);
    if (auto pinned = config::trust::persist_pinned_pubkey(gateway, *options.pubkey); !pinned)
      return partial(InstallError::Trust{std::move(pinned.error())});
    done.emplace_back(step::TrustConfigured{});
  }

  auto policy = policy_step(options, inputs, *binary, platform);
  if (!policy) return partial(std::move(policy.error()));
  // Copied, because the report at the end takes the original.
  done.emplace_back(step::Policy{*policy});

  std::optional<schedule::ScheduleDisplay> scheduled;
  if (options.apply_schedule) {
    // `inputs.cache` must not be null on this path. When both schedule options are set, this one
    // wins and no template is emitted.
    auto applied = schedule::apply_schedule(*inputs.cache, *platform.tools, platform.os, *binary);
    if (!applied) return partial(std::move(applied.error()));
    scheduled = std::move(*applied);
  } else if (options.emit_schedule_template) {
    auto emitted = schedule::emit_schedule(*options.emit_schedule_template, *binary);
    if (!emitted) return partial(std::move(emitted.error()));
    scheduled = std::move(*emitted);
  }
  if (scheduled) done.emplace_back(step::Schedule{*scheduled});

  // The step list is not part of the report; `done` reaches the caller only through a `Partial`.
  return InstallReport{org.path, org.scope == config::paths::OrgPluginsScope::User, *binary, std::move(scheduled),
                       std::move(*policy)};
}

}  // namespace veltranquist_bridge::install
