/*
 * Builds a plain-text report on one installation: a row of section functions append lines to one
 * shared vector of strings, and render joins them at the end. Each section opens with an empty
 * line and a heading, then gathers its own facts and uses nothing that an earlier section found. A
 * failed lookup is written into the report as text in place of the value, so one unreadable item
 * does not cost the reader the rest. The sections on files and folders share files::append_path
 * and files::mode_line, which describe a path by trying it under the current account.
 */
#include <veltranquist_bridge/diagnostics_state.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/redaction.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/integration/claude_desktop/readout.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/peer.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/update/gate.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::diagnostics_state {

namespace fs = std::filesystem;
using integration::ProfileState;

namespace {

// proxy_section probes this port whatever port the process's own endpoint uses, so the report can
// show an endpoint on another port and still say who holds 48217.
constexpr std::uint16_t kDefaultPort = 48217;

// Takes the error number as an argument because errno itself may change with the next library
// call; callers pass it straight after the call that failed.
std::string errno_text(int err) { return fsutil::IoError::from_errno(err).message(); }

// The separator goes in front of each item but the first: a and b give ["a", "b"], and an empty
// list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string state_debug(const ProfileState& state) {
  // Indexed below by the numeric value of the stale cause, so the names must stand in the order of
  // its enumerators; a new cause needs its name here at the same position.
  static constexpr std::string_view kReasons[] = {"LoopbackSecret", "ProxyPort", "ManagedServers", "ModelList",
                                                  "Settings"};
  if (state.as<ProfileState::Absent>()) return "Absent";
  if (state.as<ProfileState::Installed>()) return "Installed";
  if (const auto* p = state.as<ProfileState::Partial>())
    return "Partial { missing_required: " + quoted_list(p->missing) + " }";
  if (const auto* s = state.as<ProfileState::Stale>()) {
    return "Stale { reason: " + std::string(kReasons[static_cast<std::size_t>(s->cause)]) +
           ", keys: " + quoted_list(s->keys) + " }";
  }
  // What is left after the four tests is taken to be Unverifiable and dereferenced without a
  // check. A further alternative of ProfileState needs its own branch above this line.
  return "Unverifiable { reason: \"" + state.as<ProfileState::Unverifiable>()->detail + "\" }";
}

std::string_view install_state_debug(verdict::AppInstallState s) {
  // Without a default label the compiler can warn when an enumerator is added and not handled; the
  // return after the switch covers a value outside the enumerators.
  switch (s) {
    case verdict::AppInstallState::Installed: return "Installed";
    case verdict::AppInstallState::NotInstalled: return "NotInstalled";
    case verdict::AppInstallState::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Entries of `dir` sorted by path; none when it cannot be listed.
std::expected<std::vector<fs::path>, std::string> sorted_entries(const fs::path& dir) {
  // The error_code overloads hand a failure back as a value, which the caller prints in the
  // report, where the plain ones would throw.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    out.push_back(it->path());
  }
  // The system returns directory entries in no fixed order; sorting makes two dumps of the same
  // folder comparable line by line.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives two independent views: first what this process knows of its own proxy (role, endpoint,
// fingerprint of the secret), then what a live probe of the default port finds. The two can
// differ, for instance when this process failed to start its proxy because another listener has
// the port.
void proxy_section(std::vector<std::string>& out, BridgeContext& ctx) {
  const auto& handle = ctx.proxy();
  const auto& endpoint = handle.loopback();
  out.insert(out.end(), {"", "proxy:", "  install id: " + handle.install_id().as_str()});
  namespace role = proxy::role;
  std::string r;
  // Serving, AlreadyRunning and Failed have their own texts; a role that is none of these is
  // described as attached.
  if (std::holds_alternative<role::Serving>(handle.role())) {
    r = "serving 127.0.0.1:" + std::to_string(endpoint.port);
  } else if (const auto* sibling = std::get_if<role::AlreadyRunning>(&handle.role())) {
    r = "sibling pid " + std::to_string(sibling->pid) + " serves 127.0.0.1:" + std::to_string(sibling->port) +
        " from " + sibling->config_dir;
  } else if (const auto* failed = std::get_if<role::Failed>(&handle.role())) {
    r = "FAILED: " + failed->failure.message();
  } else {
    r = "attached (this process does not serve)";
  }
  out.push_back("  role:       " + r);
  out.push_back("  endpoint:   " + endpoint.origin());
  out.push_back("  secret fp:  " + endpoint.secret_fingerprint().value_or("<unavailable>"));
  // The probe is given this installation's id so that its answer can tell a bridge of the same
  // installation from one that belongs to another.
  const auto holder = proxy::peer::probe_identity(kDefaultPort, handle.install_id());
  std::string who;
  if (const auto* ours = std::get_if<proxy::peer::OurInstall>(&holder)) {
    who = "ours (pid " + std::to_string(ours->who.pid) + ", " + ours->who.config_dir + ")";
  } else if (const auto* other = std::get_if<proxy::peer::OtherInstall>(&holder)) {
    who = "ANOTHER INSTALL (pid " + std::to_string(other->who.pid) + ", " + other->who.config_dir +
          ") — another account on this computer runs the bridge";
  } else if (std::holds_alternative<proxy::peer::Unidentified>(holder)) {
    who = "held by an unidentified listener";
  } else {
    who = "nothing listening";
  }
  out.push_back("  port " + std::to_string(kDefaultPort) + ": " + who);
  for (const auto& fault : ctx.startup_faults()) out.push_back("  startup fault: " + fault.message());
}

void port_file_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "port file:"});
  auto path = proxy::portfile::portfile_path();
  // push_back returns void, so this one statement adds the line and leaves the section.
  if (!path) return out.push_back("  <no config dir>");
  out.push_back("  " + path->string());
  auto text = fsutil::read_optional(*path);
  if (!text) {
    out.push_back("    <" + text.error().message() + ">");
  } else if (!*text) {
    // A missing file is not an error to read_optional, which gives an empty optional. The text of
    // ENOENT is supplied here so that the missing file reads like the other failures.
    out.push_back("    <" + errno_text(ENOENT) + ">");
  } else {
    std::size_t at = 0;
    const std::string& t = **text;
    // A last line without a line feed runs to the end of the text, and a final line feed adds no
    // empty line. For "a\nb" the first round takes "a" and sets at to 2; the second finds no line
    // feed, takes "b" and sets at to 4, past the size of 3, which ends the loop.
    while (at < t.size()) {
      auto end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      out.push_back("    " + t.substr(at, end - at));
      at = end + 1;
    }
  }
  // Written even when the read failed: stat needs no read permission on the file itself, so owner
  // and mode can still explain the refusal.
  out.push_back("    " + files::mode_line(*path));
}

// With show_error the prefix is followed by the error in angle brackets; without it the prefix is
// the whole line, which is how org_plugins_section gets its fixed "<not listable>". Subfolders are
// described but not entered.
void listing(std::vector<std::string>& out, const fs::path& dir, std::string_view on_error_prefix, bool show_error) {
  auto entries = sorted_entries(dir);
  if (!entries) {
    out.push_back(show_error ? std::string(on_error_prefix) + "<" + entries.error() + ">"
                             : std::string(on_error_prefix));
    return;
  }
  for (const auto& e : *entries) files::append_path(out, e.filename().string(), e);
}

void config_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "config dir:"});
  auto config = config::config_path();
  // A config path with no folder part counts as no config dir, since there would be nothing to
  // list.
  if (!config || !config->has_parent_path()) return out.push_back("  <no config dir>");
  const fs::path dir = config->parent_path();
  out.push_back("  " + dir.string());
  out.push_back("    " + files::mode_line(dir));
  listing(out, dir, "    ", true);
}

void org_plugins_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "org-plugins:"});
  const auto location = config::paths::org_plugins_effective();
  if (location.path.empty()) {
    out.push_back("  <no org-plugins location resolvable>");
  } else {
    const bool system = location.scope == config::paths::OrgPluginsScope::System;
    // Says why this location was chosen: for the user scope the line names the system folder that
    // was passed over.
    const std::string how =
        system ? "preferred"
               : "Claude Desktop's " + config::paths::org_plugins_system().string() + " not on this machine";
    out.push_back("  effective: " + location.path.string() + " (" + (system ? "System" : "User") + ", " + how + ")");
    out.push_back("    " + files::mode_line(location.path));
    listing(out, location.path, "    <not listable>", false);
  }
  for (const auto& root : config::paths::all_known_org_plugins_roots()) {
    std::error_code ec;
    // Roots that do not exist are left out, and so are those whose check fails, because exists
    // then returns false and sets ec. The effective location can show up here a second time.
    if (fs::exists(root, ec)) files::append_path(out, "known root", root);
  }
}

void host_profiles_section(std::vector<std::string>& out, BridgeContext& ctx) {
  out.insert(out.end(), {"", "host profiles:"});
  // One probe environment is built from the context and shared by all hosts in the loop.
  const auto env = integration::host_app::ProbeEnv::for_bridge(ctx);
  for (const auto* host : integration::registry::host_apps()) {
    const auto s = host->probe(env);
    // The running flag has three states: an empty optional means the probe could not tell, which
    // must not be shown as "no".
    const std::string running = !s->host_running ? "unknown" : *s->host_running ? "yes" : "no";
    out.push_back("  " + std::string(veltranquist_models::bridge::host::as_str(s->host_id)) + ": " +
                  state_debug(s->profile_state) + "; app " + std::string(install_state_debug(s->app_installed)) +
                  "; running " + running);
    // The key's name decides whether a value may be shown. For a sensitive key the value is
    // replaced by its length in bytes, so a 40-byte token appears as <40 chars>; another line that
    // prints profile values needs the same check.
    for (const auto& [key, value] : s->profile_keys) {
      out.push_back(
          "    " + key + " = " +
          (config::redaction::is_sensitive_key(key) ? "<" + std::to_string(value.size()) + " chars>" : value));
    }
    std::error_code ec;
    if (!s->profile_source) {
      out.push_back("    profile source: <none>");
    } else if (fs::exists(*s->profile_source, ec)) {
      // The label starts with two spaces on top of the two that append_path adds, which lines it
      // up with the keys above. A source that is not an existing path is printed as plain text in
      // the branch below.
      files::append_path(out, "  profile", *s->profile_source);
    } else {
      out.push_back("    profile source: " + *s->profile_source);
    }
  }
}

void working_dirs_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "working dirs:"});
  namespace dirs = config::paths::dirs;
  const std::pair<std::string_view, std::optional<fs::path>> folders[] = {{"staging", dirs::bridge_staging_dir()},
                                                                          {"updates", dirs::bridge_update_dir()},
                                                                          {"metadata", dirs::bridge_metadata_dir()}};
  for (const auto& [label, dir] : folders) {
    if (dir) {
      files::append_path(out, label, *dir);
    } else {
      out.push_back("  " + std::string(label) + ": <unresolvable>");
    }
  }
  // Needs no else branch: when the metadata folder cannot be resolved, the loop above has already
  // said so.
  if (auto metadata = dirs::bridge_metadata_dir())
    files::append_path(out, "last sync", *metadata / std::string(last_sync::kFileName));
}

void single_instance_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "single instance:"});
  const fs::path lock = single_instance::lock_path(basedirs::data_local_dir(), brand::get().short_name);
  files::append_path(out, "lock", lock);
  // replace_extension changes its object in place, so it works on a copy and `lock` keeps its
  // value. A lock named x.lock gives x.handoff beside it.
  const fs::path handoff = fs::path(lock).replace_extension("handoff");
  std::error_code ec;
  // The lock is described even when it is absent, but a missing handoff file adds no line.
  if (!fs::exists(handoff, ec)) return;
  files::append_path(out, "handoff", handoff);
  // Trimmed so that a trailing line feed in the file does not put an empty line into the dump. If
  // the read fails nothing is added, as append_path has already tried to open the file.
  if (auto text = fsutil::read_optional(handoff); text && *text) {
    out.push_back("    " + std::string(veltranquist_json::trim_white_space(**text)));
  }
}

void update_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "update:"});
  // Comes before the config is loaded, so a config that does not load costs the gateway line but
  // not the policy line.
  out.push_back("  policy: " + update::gate::auto_update_policy().describe());
  auto cfg = config::Config::load();
  out.push_back(cfg ? "  gateway: " + config::profile::gateway_url_or_default(cfg->gateway_url)
                    : "  gateway: <config: " + cfg.error().message() + ">");
}

void claude_desktop_policy_section(std::vector<std::string>& out) {
  namespace cd = integration::claude_desktop;
  out.insert(out.end(), {"", "claude desktop policy:"});
  for (const auto& line : cd::policy_summary(cd::managed_policy_readout(cd::policy_keys(nullptr)))) {
    out.push_back("  " + line);
  }
}

void processes_section(std::vector<std::string>& out) {
  out.insert(out.end(), {"", "", "bridge processes:"});
  auto procs = sysproc::list_processes();
  if (!procs) return out.push_back("  <process enumeration failed: " + procs.error().message() + ">");
  // Applied to both the slug and the process names, so the search ignores ASCII case: a slug "abc"
  // would match a process named "ABC-helper".
  auto lower = [](std::string_view s) { return veltranquist_identifiers::ascii::to_lower(s); };
  const std::string slug = lower(std::string(brand::get().slug));
  std::size_t shown = 0;
  for (const auto& p : *procs) {
    if (lower(p.name).find(slug) == std::string::npos) continue;
    out.push_back("  " + p.name + " " + p.path.value_or("<path unavailable>"));
    ++shown;
  }
  // Kept apart from the enumeration failure above: here the list was read, but no name in it
  // contained the slug.
  if (shown == 0) out.push_back("  <none visible to this account>");
}

}  // namespace

namespace files {

std::string mode_line(const fs::path& path) {
  struct stat st {};
  // stat follows links, so for a link this describes the target, and a dangling link shows up as
  // an error.
  if (::stat(path.c_str(), &st) != 0) return "mode: <" + errno_text(errno) + ">";
  char octal[16];
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file with st_mode 0100644 prints 644, a sticky folder open to all prints 1777. Four
  // octal digits are the most that can result.
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return "mode " + std::string(octal) + " uid " + std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid);
}

// Tries the access instead of working it out from the mode bits, because ownership, access lists
// and parent folders count too. Folders are tested by starting a listing, other paths by opening
// them for reading.
void append_path(std::vector<std::string>& out, std::string_view label, const fs::path& path) {
  std::string kind, access;
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  // A failed stat does not end the function: the open below is still tried, so the line can carry
  // both the stat error and the open error.
  if (!known) {
    kind = "<" + errno_text(errno) + ">";
  } else {
    kind = S_ISDIR(st.st_mode) ? std::string("dir") : std::to_string(st.st_size) + " bytes";
  }
  if (known && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    access = ec ? " UNLISTABLE: " + ec.message() : " listable";
  } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    access = " readable";
  } else {
    access = " UNREADABLE: " + errno_text(errno);
  }
  out.push_back("  " + std::string(label) + ": " + path.string() + ": " + kind + access);
  out.push_back("    " + mode_line(path));
}

}  // namespace files

std::string registry_section() { return "<no registry on this platform>\n"; }

std::string render(BridgeContext& ctx) {
  const auto& b = brand::get();
  std::vector<std::string> out{std::string(b.slug) + " " + std::string(b.version) + " (" +
                               std::string(buildinfo::short_sha()) + ")"};
  // The order of these calls is the order of the report and nothing more.
  proxy_section(out, ctx);
  port_file_section(out);
  config_section(out);
  org_plugins_section(out);
  host_profiles_section(out, ctx);
  working_dirs_section(out);
  single_instance_section(out);
  update_section(out);
  claude_desktop_policy_section(out);
  processes_section(out);
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

}  // namespace veltranquist_bridge::diagnostics_state
