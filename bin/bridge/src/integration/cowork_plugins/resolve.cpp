/*
 * Picks the one Cowork session folder that plugins may be written into, or reports why none can be
 * chosen. resolve_target_with_source loads the configuration first; a configured folder goes
 * straight to choose_target, and otherwise the session folders are listed and passed on with the
 * cached organisation id. choose_target then tries the organisation match and falls back to
 * pick_target. Throughout, an empty optional means there is nothing to write into, while an error
 * means the choice itself failed. This code keeps nothing between calls.
 */
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::resolve {

using config::cat;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "bridge::cowork";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Drops the dashes so that an id written with or without them compares equal; "AB-12" becomes
// "ab12".
std::string normalized(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return lower_ascii(out);
}

using veltranquist_identifiers::ascii::trim;

// With the error code overload a missing or unreadable folder counts as false instead of throwing.
bool has_plugins_dir(const Path& session) {
  std::error_code ec;
  return fs::is_directory(session / kPluginsSubdir, ec);
}

// A failed stat gives the epoch, so the candidate stays in the list; the choice rules here never
// read this time.
Clock::time_point modified_of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Clock::time_point{};
  return Clock::time_point{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// Looks at the entry itself, not at a link's target, so a symbolic link to a folder is not
// followed out of the sessions root.
bool is_own_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  return !ec && fs::is_directory(status);
}

fsutil::IoError io(const std::error_code& ec) { return fsutil::IoError(ec, ec.message()); }

bool is_personal(const Candidate& c) { return lower_ascii(c.path.filename().string()) == kPersonalSession; }

std::string joined_paths(const std::vector<Path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += json_io::path_text(p);
  }
  return out;
}

// The organisation id of the cached bridge profile; a cache that cannot be read
// only costs the gateway rule.
std::optional<std::string> cached_org_id(const config::Config& config) {
  auto loaded = auth::profile_cache::load(config);
  if (!loaded) {
    obs::debug(kLog, "no cached profile for the org id", {{"error", loaded.error().message()}});
    return std::nullopt;
  }
  // A successful load may still hold no profile; the organisation rule is then skipped as well.
  if (!*loaded) return std::nullopt;
  return (*loaded)->organization_uuid;
}

}  // namespace

Target Target::of(Path session_dir) {
  // Built before session_dir is moved from on the next line.
  Path plugins = session_dir / kPluginsSubdir;
  return {std::move(session_dir), std::move(plugins)};
}

std::string_view as_str(TargetSource source) {
  switch (source) {
    case TargetSource::Configured: return "pinned";
    case TargetSource::GatewayOrganisation: return "gateway";
    case TargetSource::PersonalSession: return "personal";
    case TargetSource::SoleCandidate: return "only-session";
  }
  return "pinned";
}

// Reads the disk on each call, so the answer can change between two calls for the same candidate.
bool Candidate::usable() const { return has_plugins_dir(path); }

std::string ResolveTargetError::message() const {
  struct Visitor {
    std::string operator()(const Config& e) const { return e.error.message(); }
    std::string operator()(const ConfiguredUnusable& e) const {
      return cat("cowork.session_org_dir ", json_io::path_text(e.path), " is configured but has no ", e.subdir,
                 " subdir; refusing to guess another session");
    }
    std::string operator()(const Enumerate& e) const {
      return cat("enumerate ", json_io::path_text(e.path), ": ", e.source.message());
    }
    std::string operator()(const Ambiguous&) const {
      return "several Cowork org sessions are usable and none is the personal session or the one the gateway "
             "names; choose one in the bridge (Claude Desktop \u203a Choose session) or set cowork.session_org_dir";
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ResolveTargetError::source_message() const {
  if (auto* e = as<Config>()) return e->error.message();
  if (auto* e = as<Enumerate>()) return e->source.message();
  return std::nullopt;
}

Result<std::optional<std::vector<Candidate>>> enumerate_candidates_in(const Path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A missing root is the none result, not an error; any other failure to open it is reported.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<Candidate>>{};
  if (ec) return std::unexpected(ResolveTargetError::Enumerate{root, io(ec)});
  std::vector<Candidate> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_own_dir(*it)) continue;
    const Path org = it->path();
    std::error_code sub_ec;
    fs::directory_iterator sub(org, sub_ec);
    // One unreadable organisation folder fails the whole listing; leaving it out could make
    // another session look like the only candidate.
    if (sub_ec) return std::unexpected(ResolveTargetError::Enumerate{org, io(sub_ec)});
    for (; sub != fs::directory_iterator(); sub.increment(sub_ec)) {
      if (is_own_dir(*sub)) out.push_back({modified_of(sub->path()), sub->path()});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and only this check tells the two apart.
    if (sub_ec) return std::unexpected(ResolveTargetError::Enumerate{org, io(sub_ec)});
  }
  if (ec) return std::unexpected(ResolveTargetError::Enumerate{root, io(ec)});
  return std::optional<std::vector<Candidate>>{std::move(out)};
}

Result<std::optional<std::vector<Candidate>>> enumerate_candidates() {
  auto root = config::paths::cowork3p_sessions_root();
  if (!root) return std::optional<std::vector<Candidate>>{};
  return enumerate_candidates_in(*root);
}

bool dir_names_org(std::string_view dir_name, std::string_view org_id) {
  const std::string a = normalized(dir_name);
  const std::string b = normalized(org_id);
  // Example: "1234-5678" becomes 8 bytes and matches "12345678-9ABC", since the first 8 bytes
  // agree; "1234-567" leaves 7 and is refused however well it fits. The minimum also keeps an
  // empty name from matching everything.
  const std::size_t n = std::min(a.size(), b.size());
  return n >= 8 && a.compare(0, n, b, 0, n) == 0;
}

std::optional<Candidate> match_org(const std::vector<Candidate>& candidates, std::string_view org_id) {
  std::optional<Candidate> found;
  for (const auto& c : candidates) {
    if (!c.usable() || !dir_names_org(lower_ascii(c.path.filename().string()), org_id)) continue;
    // A second match makes the id ambiguous, so no match is reported and choose_target goes on to
    // pick_target.
    if (found) return std::nullopt;
    found = c;
  }
  return found;
}

Result<std::optional<Resolved>> pick_target(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return std::optional<Resolved>{};
  std::vector<Path> usable;
  for (const auto& c : candidates) {
    if (!c.usable()) continue;
    // Wins at once over however many other usable sessions there are, so the ambiguity below
    // arises only without it.
    if (is_personal(c)) return Resolved{Target::of(c.path), TargetSource::PersonalSession};
    usable.push_back(c.path);
  }
  // With no personal session, one usable folder is taken, none gives an empty result with a
  // warning, and two or more end in Ambiguous.
  if (usable.size() == 1) return Resolved{Target::of(usable.front()), TargetSource::SoleCandidate};
  if (usable.empty()) {
    obs::warn(kLog, "resolve_target: no org dir carries a plugins subdir",
              {obs::Field::number("candidates", candidates.size())});
    return std::optional<Resolved>{};
  }
  obs::error(kLog, "resolve_target: several Cowork org sessions are usable and none is the personal session",
             {{"candidates", joined_paths(usable)}});
  return std::unexpected(ResolveTargetError::Ambiguous{std::move(usable)});
}

Result<std::optional<Resolved>> choose_target(const std::optional<std::string>& configured,
                                              const std::optional<std::string>& org_id,
                                              const std::vector<Candidate>& candidates) {
  if (configured) {
    // An empty value names no folder; it must not become the working folder.
    const std::string_view text = trim(*configured);
    const Path dir(fsutil::expand_tilde(text));
    if (!text.empty() && has_plugins_dir(dir)) return Resolved{Target::of(dir), TargetSource::Configured};
    return std::unexpected(ResolveTargetError::ConfiguredUnusable{dir, std::string(kPluginsSubdir)});
  }
  if (org_id) {
    // An organisation match outranks the personal session, which is looked for only when this
    // finds nothing.
    if (auto matched = match_org(candidates, *org_id))
      return Resolved{Target::of(matched->path), TargetSource::GatewayOrganisation};
  }
  return pick_target(candidates);
}

Result<std::optional<Resolved>> resolve_target_with_source() {
  auto config = config::Config::load();
  if (!config) return std::unexpected(ResolveTargetError::Config{std::move(config.error())});
  std::optional<std::string> configured;
  if (config->cowork) configured = config->cowork->session_org_dir;
  // Returns before the sessions are listed, so a pinned folder works even when the sessions root
  // is missing or unreadable; the candidates are not needed on this path.
  if (configured) return choose_target(configured, std::nullopt, {});
  auto candidates = enumerate_candidates();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (!*candidates) return std::optional<Resolved>{};
  return choose_target(std::nullopt, cached_org_id(*config), **candidates);
}

Result<std::optional<Target>> resolve_target() {
  auto resolved = resolve_target_with_source();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!*resolved) return std::optional<Target>{};
  return std::optional<Target>{std::move((*resolved)->target)};
}

}  // namespace veltranquist_bridge::integration::cowork_plugins::resolve
