#include <veltranquist_models/bridge/opencode/agents_md.hpp>

#include <algorithm>

#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_models::bridge::opencode::agents_md {

namespace unicode = veltranquist_identifiers::unicode;

namespace {

std::string_view trim_end(std::string_view s) {
  std::size_t keep = 0, i = 0;
  while (i < s.size()) {
    const char32_t c = unicode::decode(s, i);
    if (!unicode::is_white_space(c)) keep = i;
  }
  return s.substr(0, keep);
}

}  // namespace

std::vector<RuleText> sorted_by_id(std::vector<RuleText> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const RuleText& a, const RuleText& b) { return a.id < b.id; });
  return rules;
}

std::string render_block(const std::vector<RuleText>& rules) {
  std::string out;
  out.append(kBeginMarker).append("\n");
  for (const auto& r : rules) {
    out.append("\n## ").append(r.name).append("\n\n").append(unicode::trim(r.instructions)).append("\n");
  }
  out.append("\n").append(kEndMarker).append("\n");
  return out;
}

std::optional<std::size_t> over_budget_length(std::string_view block) {
  const std::size_t length = unicode::scalar_count(block);
  if (length > kBudget) return length;
  return std::nullopt;
}

std::string splice_block(std::string_view current, std::optional<std::string_view> block) {
  std::string remaining;
  // The region ends at the first end marker after a begin marker and starts at the
  // begin marker closest before it. A stray marker the user left above (or an end
  // marker before any begin) therefore never joins a region: otherwise the block
  // appended below it would be missed on the next splice and appended again, or the
  // user's text between the stray marker and the block would be cut.
  auto begin = std::string_view::npos;
  auto end = std::string_view::npos;
  if (const auto first_begin = current.find(kBeginMarker); first_begin != std::string_view::npos) {
    end = current.find(kEndMarker, first_begin + kBeginMarker.size());
    if (end != std::string_view::npos) begin = current.substr(0, end).rfind(kBeginMarker);
  }
  if (begin != std::string_view::npos) {
    const std::string_view before = trim_end(current.substr(0, begin));
    std::string_view after = current.substr(end + kEndMarker.size());
    while (after.starts_with('\n')) after.remove_prefix(1);
    // Text the user wrote below an old block stays, one empty line below theirs.
    remaining.append(before);
    if (!before.empty() && !after.empty()) remaining.append("\n\n");
    remaining.append(after);
  } else {
    remaining.assign(current);
  }
  const std::string_view base = trim_end(remaining);

  std::string out(base);
  if (block) {
    if (!base.empty()) out.append("\n\n");
    out.append(*block);
  } else if (!base.empty()) {
    out.append("\n");
  }
  return out;
}

}  // namespace veltranquist_models::bridge::opencode::agents_md
