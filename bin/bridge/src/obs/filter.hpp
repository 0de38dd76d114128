#pragma once
// Event filter in the usual env-filter syntax: comma-separated directives, each a
// level ("info"), a target ("veltranquist_bridge::sync", meaning every level) or
// "target=level". The directive with the longest target that names the event's
// target or one of its parent modules decides; a bare level is the fallback.
#include <veltranquist_bridge/obs/log.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::obs::filter {

// The filter variable the start-up code reads.
inline constexpr std::string_view kFilterVariable = "BRIDGE_LOG";
inline constexpr std::string_view kDefaultFilter = "info,veltranquist_bridge::proxy=debug";

// Ordered like Level; Off enables nothing.
enum class LevelFilter { Trace, Debug, Info, Warn, Error, Off };

std::optional<LevelFilter> parse_level(std::string_view text);

// Whether `target` is `module` itself or one of its children ("a::b" under "a").
bool target_in_module(std::string_view target, std::string_view module);

class EnvFilter {
 public:
  // Fails with a description of the first invalid directive. An empty text
  // enables errors only, as the usual env-filter does.
  [[nodiscard]] static std::expected<EnvFilter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows: events above it are skipped
  // without looking at targets.
  LevelFilter max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<LevelFilter> fallback_;
  LevelFilter max_ = LevelFilter::Off;
};

}  // namespace veltranquist_bridge::obs::filter
