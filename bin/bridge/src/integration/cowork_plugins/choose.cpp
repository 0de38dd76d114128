/*
 * Lists the sessions a user can pick and stores the pick in the configuration. Candidates from the
 * resolver are filtered and sorted into choices, and choose_session accepts only a path found in a
 * freshly made list.
 */
#include <veltranquist_bridge/integration/cowork_plugins/choose.hpp>

#include <algorithm>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/write_file.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::choose {

using config::cat;

// The visitor needs an overload for each case of Cause; a case added without one does not compile.
std::string ChooseSessionError::message() const {
  struct Visitor {
    std::string operator()(const Sessions& e) const { return e.error.message(); }
    std::string operator()(const NotASession& e) const {
      return cat(e.path, " is not one of this computer's Cowork org sessions");
    }
    std::string operator()(const Write& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::vector<CoworkSessionChoice> usable_choices(const std::vector<resolve::Candidate>& candidates) {
  std::vector<resolve::Candidate> usable;
  for (const auto& c : candidates) {
    if (c.usable()) usable.push_back(c);
  }
  // Sorting uses the full time, before it is cut to seconds below: 10.9 s comes ahead of 10.2 s
  // although both are shown as 10.
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  std::vector<CoworkSessionChoice> out;
  for (const auto& c : usable) {
    // The cast drops fractions toward zero and the maximum lifts negative values: 1.9 s gives 1,
    // and 90 s before the epoch gives 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.modified.time_since_epoch()).count();
    out.push_back({json_io::path_text(c.path), json_io::path_text(c.path.filename()), std::max<std::int64_t>(secs, 0)});
  }
  return out;
}

std::expected<std::vector<CoworkSessionChoice>, ResolveTargetError> usable_sessions() {
  auto candidates = resolve::enumerate_candidates();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Having no candidate list is not an error. It gives an empty list, for which choose_session
  // then answers NotASession.
  if (!*candidates) return std::vector<CoworkSessionChoice>{};
  return usable_choices(**candidates);
}

std::expected<void, ChooseSessionError> choose_session(std::string_view path) {
  // The sessions are listed again on each call, so a path from an earlier listing is refused if
  // its session has gone or is no longer usable. The configuration is not touched until this check
  // has passed.
  auto sessions = usable_sessions();
  if (!sessions) return std::unexpected(ChooseSessionError::Sessions{std::move(sessions.error())});
  const bool listed = std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) { return s.path == path; });
  if (!listed) return std::unexpected(ChooseSessionError::NotASession{std::string(path)});
  const std::string text(path);
  auto written = config::write::edit([&](config::write::Document& doc) {
    return config::write::set(doc, {"cowork", "session_org_dir"}, text);
  });
  if (!written) return std::unexpected(ChooseSessionError::Write{std::move(written.error())});
  obs::info("bridge::cowork", "pinned the Cowork session", {{"session_org", text}});
  return {};
}

}  // namespace veltranquist_bridge::integration::cowork_plugins::choose
