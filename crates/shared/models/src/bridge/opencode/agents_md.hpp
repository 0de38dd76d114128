#pragma once
// The managed block of OpenCode's AGENTS.md: the organisation's rules rendered
// between two marker lines, spliced into the user's file without touching what the
// user wrote outside it. No input or output here; the OpenCode integration reads
// and writes the file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_models::bridge::opencode::agents_md {

inline constexpr std::string_view kBeginMarker =
    "<!-- veltranquist:begin (managed by the bridge; edits are replaced) -->";
inline constexpr std::string_view kEndMarker = "<!-- veltranquist:end -->";
// In characters (Unicode scalar values); a block of exactly this length fits.
inline constexpr std::size_t kBudget = 24'000;

// The parts of a rule entry the block is made of.
struct RuleText {
  std::string_view id;            // sort key
  std::string_view name;          // section heading
  std::string_view instructions;  // section body
};

// The block for rules already selected, in the order given.
std::string render_block(const std::vector<RuleText>& rules);

// The block's length in characters when it is longer than the budget.
std::optional<std::size_t> over_budget_length(std::string_view block);

// The file's new text: the first managed region is removed and the block, when
// given, is placed at the end, one empty line below the user's text.
std::string splice_block(std::string_view current, std::optional<std::string_view> block);

namespace detail {
template <class T>
std::string_view text_of(const T& v) {
  if constexpr (requires { v.as_str(); })
    return v.as_str();
  else
    return std::string_view(v);
}
}  // namespace detail

// Rule entries are any type with `id`, `name`, `instructions` and `hosts` (host id
// texts) members, as the manifest's rule entries have.
template <class Rule>
bool rule_targets_opencode(const Rule& rule) {
  return host::targeted_by(HostProduct::OpenCode, rule.hosts);
}

// Nothing when no rule targets OpenCode; rules sorted by id, equal ids in
// manifest order.
template <class Rule>
std::optional<std::string> agents_block(const std::vector<Rule>& rules);

template <class Rule>
std::optional<std::size_t> over_budget(const std::vector<Rule>& rules) {
  auto block = agents_block(rules);
  if (!block) return std::nullopt;
  return over_budget_length(*block);
}

std::vector<RuleText> sorted_by_id(std::vector<RuleText> rules);

template <class Rule>
std::optional<std::string> agents_block(const std::vector<Rule>& rules) {
  std::vector<RuleText> picked;
  for (const auto& r : rules)
    if (rule_targets_opencode(r))
      picked.push_back({detail::text_of(r.id), detail::text_of(r.name), detail::text_of(r.instructions)});
  if (picked.empty()) return std::nullopt;
  return render_block(sorted_by_id(std::move(picked)));
}

}  // namespace veltranquist_models::bridge::opencode::agents_md
