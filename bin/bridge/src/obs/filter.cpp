/*
 * Parses the comma-separated filter text and decides for each event whether it passes.
 * EnvFilter::parse collects the directives and the fallback, drops replaced duplicates, sorts by
 * target length and computes max_. EnvFilter::enabled depends on that order: it refuses by max_
 * first, then lets the first matching directive decide, and turns to the fallback when none
 * matches.
 */
#include <veltranquist_bridge/obs/filter.hpp>

#include <algorithm>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::obs::filter {
namespace {

using veltranquist_identifiers::ascii::trim;

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return veltranquist_identifiers::ascii::is_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Compares the two enums by number, so Level and LevelFilter must list their levels in the same
// order. Info is 2 in both: a Warn event (3) passes, a Debug event (1) does not.
bool level_allows(LevelFilter f, Level l) {
  return f != LevelFilter::Off && static_cast<int>(l) >= static_cast<int>(f);
}

LevelFilter more_verbose(LevelFilter a, LevelFilter b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

}  // namespace

// The digits run against the enum's order: "5" is Trace, whose enum value is 0. Text that is no
// level gives nullopt, which lets parse try it as a target.
std::optional<LevelFilter> parse_level(std::string_view text) {
  const std::string lower = veltranquist_identifiers::ascii::to_lower(text);
  if (lower == "trace" || lower == "5") return LevelFilter::Trace;
  if (lower == "debug" || lower == "4") return LevelFilter::Debug;
  if (lower == "info" || lower == "3") return LevelFilter::Info;
  if (lower == "warn" || lower == "2") return LevelFilter::Warn;
  if (lower == "error" || lower == "1") return LevelFilter::Error;
  if (lower == "off" || lower == "0") return LevelFilter::Off;
  return std::nullopt;
}

bool target_in_module(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  // What follows the module must begin with "::", so "a::b" is under "a" but "ab" is not.
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

std::expected<EnvFilter, std::string> EnvFilter::parse(std::string_view text) {
  EnvFilter f;
  bool any = false;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view raw = trim(rest.substr(0, comma));
    if (!raw.empty()) {
      any = true;
      auto eq = raw.find('=');
      if (raw.find_first_of("[]{}") != std::string_view::npos)
        return std::unexpected("invalid filter directive `" + std::string(raw) + "`: span filters are not supported");
      if (eq == std::string_view::npos) {
        // Levels are tried before targets, so a bare "info" or "3" sets the fallback; of several
        // bare levels the last one holds.
        if (auto lvl = parse_level(raw)) {
          f.fallback_ = *lvl;
        } else if (valid_target(raw)) {
          f.directives_.push_back({std::string(raw), LevelFilter::Trace});
        } else {
          return std::unexpected("invalid filter directive `" + std::string(raw) + "`");
        }
      } else {
        std::string_view target = trim(raw.substr(0, eq));
        std::string_view level = trim(raw.substr(eq + 1));
        if (!valid_target(target))
          return std::unexpected("invalid filter directive `" + std::string(raw) + "`: bad target `" +
                                 std::string(target) + "`");
        auto lvl = parse_level(level);
        if (!lvl)
          return std::unexpected("invalid filter directive `" + std::string(raw) + "`: unknown level `" +
                                 std::string(level) + "`");
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Text with nothing but blanks and commas counts as empty. With target directives alone the
  // fallback stays unset, and events of other targets are refused.
  if (!any) f.fallback_ = LevelFilter::Error;

  // A later directive for the same target replaces the earlier one.
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);

  f.max_ = f.fallback_.value_or(LevelFilter::Off);
  // For "info,a=debug" this ends at Debug, so Trace events are refused before any target is
  // compared.
  for (const auto& d : f.directives_) f.max_ = more_verbose(f.max_, d.level);
  return f;
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
  if (!level_allows(max_, level)) return false;
  for (const auto& d : directives_) {
    // The first match is the longest one and is final: "info,a=off" silences "a::b" although the
    // fallback would allow it.
    if (target_in_module(target, d.target)) return level_allows(d.level, level);
  }
  return fallback_ && level_allows(*fallback_, level);
}

}  // namespace veltranquist_bridge::obs::filter
