/*
 * Gathers a local report on the bridge's setup and prints it to standard output in one piece.
 * cmd_status asks the auth layer where the credentials are, then looks at the organisation plugin
 * folder, the metadata folder, the sync schedule and the Cowork session, adding lines to a Rows
 * buffer as it goes. The plugin names are read once and serve twice: for counting skills and
 * agents, and for the enable keys. Only a failure of the first credential lookup ends the command;
 * later gaps become text in the report or a missing line.
 */
#include <veltranquist_bridge/cli/status.hpp>

#include <algorithm>
#include <optional>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/settings.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::cli::status {

namespace fs = std::filesystem;

namespace {

// Collects the report as text: top starts a section and sub indents by two spaces, so
// sub("present", "true") adds "  present: true" under the latest section. The order of calls is
// the order of the output.
struct Rows {
  std::string out;
  void top(std::string_view label, std::string_view value) {
    out += std::string(label) + ": " + std::string(value) + "\n";
  }
  void sub(std::string_view label, std::string_view value) {
    out += "  " + std::string(label) + ": " + std::string(value) + "\n";
  }
};

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// An error while looking, such as a parent folder that may not be entered, counts as absent; the
// error_code overload keeps it from throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Counts the direct entries that keep accepts, without descending into sub-folders. A missing
// folder sets ec at once and gives 0; an error midway ends the loop with the count so far.
template <class Keep>
std::size_t count_entries(const fs::path& dir, Keep keep) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) ++n;
  }
  return n;
}

// Yields nothing when the file is missing, unreadable, not valid JSON for the record, or has no
// email, so the caller simply leaves the identity row out.
std::optional<std::string> identity(const fs::path& metadata) {
  auto text = fsutil::read_optional(metadata / "user.json");
  if (!text || !*text) return std::nullopt;
  auto user = veltranquist_json::from_str<UserFragment>(**text);
  if (!user) return std::nullopt;
  return user->email;
}

}  // namespace

// The written flag matters only for NotInstalled, where it separates a job whose files exist from
// one that was never set up.
std::string schedule_text(install::schedule::ScheduleStatus status, bool written, std::string_view label) {
  using S = install::schedule::ScheduleStatus;
  switch (status) {
    case S::Installed: return "installed (" + std::string(label) + ")";
    case S::NotInstalled:
      return written ? "written, not active (" + std::string(label) + ")" : std::string("not installed");
    case S::Unknown: break;
  }
  return "unknown";
}

std::vector<std::string> list_plugin_dirs(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The entry's own error code keeps one unreadable entry from ending the walk, which stops as
    // soon as ec is set.
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !sysproc::is_valid_utf8(name)) continue;
    names.push_back(name);
  }
  // Directory iteration has no defined order; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

ExitStatus cmd_status(const Invocation& in) {
  auto creds = auth::setup::status();
  if (!creds) {
    stdio::diag("status failed: " + creds.error().message());
    return ExitStatus::Failure;
  }
  Rows rows;
  rows.top("config file", creds->layout.config_file.string());
  rows.sub("present", yes_no(creds->config_exists));
  rows.top("secret file", creds->layout.pat_file.string());
  rows.sub("present", yes_no(creds->pat_exists));
  rows.top("oauth client creds", creds->oauth_path ? creds->oauth_path->string() : "(unresolvable)");
  rows.sub("present", yes_no(creds->oauth_exists));
  if (creds->oauth_exists) {
    // The stored credentials may exist and still fail to load; then only the "present" row
    // appears.
    if (auto stored = auth::plugin_oauth::load_creds(in.ctx->plugin_tokens().store()); stored && *stored) {
      rows.sub("client_id", (*stored)->client_id);
      rows.sub("token endpoint", (*stored)->token_endpoint);
      std::string scopes;
      // The separator goes before each scope once there is text, so "a" and "b" give "a b" with no
      // stray space at the ends.
      for (const auto& s : (*stored)->scopes) scopes += (scopes.empty() ? "" : " ") + s;
      rows.sub("scopes", scopes);
    }
  }

  const auto org = config::paths::org_plugins_effective();
  rows.top("org-plugins", org.path.string());
  const auto plugins = list_plugin_dirs(org.path);
  const auto metadata = config::paths::dirs::bridge_metadata_dir();
  if (!metadata) {
    rows.sub("last sync", "(metadata dir unresolvable)");
  } else {
    const fs::path last = *metadata / std::string(last_sync::kFileName);
    rows.sub("last sync", file_exists(last) ? last.string() : "(never)");
    if (auto email = identity(*metadata)) rows.sub("identity", *email);
    std::size_t skills = 0, agents = 0;
    for (const auto& name : plugins) {
      skills += count_entries(org.path / name / "skills", [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_directory(ec) && !e.path().filename().string().starts_with(".");
      });
      // The extension test is case-sensitive, and a file named just ".md" has no extension, so
      // neither it nor "x.MD" is counted.
      agents += count_entries(org.path / name / "agents", [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_regular_file(ec) && e.path().extension() == ".md";
      });
    }
    rows.sub("plugins", std::to_string(plugins.size()));
    rows.sub("skills", std::to_string(skills));
    rows.sub("agents", std::to_string(agents));
  }

  namespace schedule = install::schedule;
  rows.top("sync schedule", schedule_text(schedule::schedule_registered(schedule::process_status()),
                                          schedule::schedule_written(), schedule::schedule_label()));

  namespace cowork = integration::cowork_plugins;
  // Three outcomes are kept apart: the lookup failed, it worked but found no session, or there is
  // a session to describe.
  auto session = cowork::resolve::resolve_target();
  if (!session) {
    rows.top("cowork session", "unresolved: " + session.error().message());
  } else if (!*session) {
    rows.top("cowork session", "(not detected)");
  } else {
    rows.top("cowork session", (*session)->session_dir.string());
    const fs::path settings = cowork::emit::settings_path(**session);
    rows.sub("cowork_settings.json", file_exists(settings) ? settings.string() : "(not written)");
    // Lists the key belonging to each plugin; the settings file is not opened, so a key shown here
    // says nothing about its value there.
    for (const auto& name : plugins)
      rows.sub("enable key", integration::claude_code_cli::layout::plugin_key(name, cowork::kMarketplace));
  }
  stdio::print_str(rows.out);
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::status
