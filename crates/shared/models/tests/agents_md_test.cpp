/*
 * Pins down how manifest rules become the marked block in an AGENTS.md text, and how that block is
 * put into or taken out of a text that also holds the user's own words. Small rules are built by
 * helpers, rendered with agents_block and compared with complete expected strings. The splice
 * table feeds most results back in, because repeated runs over the same text must not make it grow
 * or drift. The budget test measures the rendered block, so it depends on the layout that the test
 * before it fixes.
 */
#include <gtest/gtest.h>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_models/bridge/opencode/agents_md.hpp>

namespace am = veltranquist_models::bridge::opencode::agents_md;
using veltranquist_identifiers::MarketplaceRuleId;
using veltranquist_identifiers::RuleName;

namespace {
// The members of a manifest rule entry that the block reads.
struct Rule {
  MarketplaceRuleId id;
  RuleName name;
  std::string instructions;
  std::vector<std::string> hosts;
};
// Both try_new results are dereferenced at once, so callers must pass an id and a name that they
// accept.
Rule rule(std::string id, std::string name, std::string instructions, std::vector<std::string> hosts = {"opencode"}) {
  return {*MarketplaceRuleId::try_new(id), *RuleName::try_new(name), std::move(instructions), std::move(hosts)};
}
const std::string kBegin(am::kBeginMarker);
const std::string kEnd(am::kEndMarker);
// At least one rule must target opencode, since agents_block gives no value otherwise.
std::string block_of(const std::vector<Rule>& rules) { return *am::agents_block(rules); }
}  // namespace

TEST(AgentsMd, Markers) {
  EXPECT_EQ(am::kBeginMarker.size(), 71u);
  EXPECT_EQ(am::kEndMarker.size(), 25u);
}

TEST(AgentsMd, Selection) {
  struct Case {
    std::vector<std::string> hosts;
    bool selected;
  };
  // One matching host is enough, whatever stands beside it. The match is exact, so "OpenCode" does
  // not count, and an empty host list selects nothing.
  const Case cases[] = {{{"opencode"}, true},
                        {{"opencode-cli"}, true},
                        {{"claude-code", "opencode"}, true},
                        {{"claude-code"}, false},
                        {{}, false},
                        {{"OpenCode"}, false},
                        {{"nonsense", "codex"}, false},
                        {{"nonsense", "opencode-cli"}, true}};
  for (const auto& c : cases) {
    std::vector<Rule> rules{rule("r", "R", "x", c.hosts)};
    EXPECT_EQ(am::rule_targets_opencode(rules[0]), c.selected);
    EXPECT_EQ(am::agents_block(rules).has_value(), c.selected);
    EXPECT_EQ(am::over_budget(rules), std::nullopt);
  }
  EXPECT_EQ(am::agents_block(std::vector<Rule>{}), std::nullopt);
}

TEST(AgentsMd, Layout) {
  EXPECT_EQ(block_of({rule("style", "Style", "Use tabs.")}), kBegin + "\n\n## Style\n\nUse tabs.\n\n" + kEnd + "\n");
  // Rules go in as b, a, c, a and come out as a, a, b: the two with the same id keep their input
  // order, and the one for another host is left out. White space around the instructions is
  // trimmed.
  EXPECT_EQ(block_of({rule("b", "Bee", "\n\n  second  \n"), rule("a", "Ay", "first"),
                      rule("c", "Skipped", "no", {"claude-code"}), rule("a", "Ay again", "first again")}),
            kBegin + "\n\n## Ay\n\nfirst\n\n## Ay again\n\nfirst again\n\n## Bee\n\nsecond\n\n" + kEnd + "\n");
}

TEST(AgentsMd, Budget) {
  // Fixed overhead: markers, the heading "## x" and the line breaks around them.
  const std::size_t overhead = block_of({rule("x", "x", "")}).size();
  // Builds one rule whose whole block is `chars` characters long, by repeating `unit` once for
  // each character left after the overhead. `chars` must not be below the overhead, or the
  // unsigned subtraction wraps round. The overhead is a byte count, which equals characters only
  // while the markers are ASCII.
  auto sized = [&](std::size_t chars, const std::string& unit) {
    std::string body;
    for (std::size_t i = 0; i < chars - overhead; ++i) body += unit;
    return std::vector<Rule>{rule("x", "x", body)};
  };
  EXPECT_EQ(am::over_budget(sized(24'000, "a")), std::nullopt);
  // 24,000 is still within the budget; one more is reported, as the full length and not as the
  // excess.
  EXPECT_EQ(am::over_budget(sized(24'001, "a")), 24'001u);
  // Characters, not bytes.
  EXPECT_EQ(am::over_budget(sized(24'000, "\xC3\xA9")), std::nullopt);
  EXPECT_EQ(am::over_budget(sized(24'001, "\xE2\x82\xAC")), 24'001u);
}

TEST(AgentsMd, Splice) {
  const std::string block = kBegin + "\n\n## Style\n\nUse tabs.\n\n" + kEnd + "\n";
  const std::string old_block = kBegin + "\n\n## Old\n\nold\n\n" + kEnd + "\n";
  struct Case {
    std::string name, current;
    std::optional<std::string> block;
    std::string expected;
    bool stable = true;  // splicing the result again changes nothing
  };
  // A new block ends up last, so user text that followed the old one moves above it. A begin
  // marker without its end is kept as user text. With two old blocks one call takes out only one,
  // so the result still holds an old block and the repeat check is switched off. When text is
  // rejoined, line feeds at the seam are normalised but the indent of "  outro" stays.
  const Case cases[] = {
      {"empty file with block", "", block, block},
      {"empty file without block", "", std::nullopt, ""},
      {"text without final line feed", "intro", block, "intro\n\n" + block},
      {"trailing white space dropped", "intro \n\n\t\n", block, "intro\n\n" + block},
      {"old block removed", "intro\n\n" + old_block, std::nullopt, "intro\n"},
      {"old block replaced", "intro\n\n" + old_block, block, "intro\n\n" + block},
      {"only a block, removed", old_block, std::nullopt, ""},
      {"only a block, replaced", old_block, block, block},
      {"markers in wrong order", "a\n" + kEnd + "\nb\n" + kBegin + "\nc\n", block,
       "a\n" + kEnd + "\nb\n" + kBegin + "\nc\n\n" + block},
      {"lone begin marker", "a\n" + kBegin + "\n", std::nullopt, "a\n" + kBegin + "\n"},
      {"lone begin marker, then a block", "a\n" + kBegin + "\nnotes\n", block, "a\n" + kBegin + "\nnotes\n\n" + block},
      {"stray begin above a block", kBegin + "\nnotes\n\n" + old_block, block, kBegin + "\nnotes\n\n" + block},
      {"two blocks", "intro\n\n" + old_block + "\n" + old_block, block, "intro\n\n" + old_block + "\n" + block, false},
      {"user text after the block", "intro\n\n" + old_block + "\n\noutro  \n", block, "intro\n\noutro\n\n" + block},
      {"after keeps other leading white space", "intro\n" + old_block + "\n  outro", std::nullopt,
       "intro\n\n  outro\n"},
      {"user text after a block at the top", old_block + "outro\n", block, "outro\n\n" + block},
  };
  for (const auto& c : cases) {
    // A view into the case's own string, which outlives both splice calls.
    std::optional<std::string_view> b;
    if (c.block) b = *c.block;
    const std::string once = am::splice_block(c.current, b);
    EXPECT_EQ(once, c.expected) << c.name;
    if (c.stable) {
      EXPECT_EQ(am::splice_block(once, b), once) << c.name << " (again)";
    }
  }
}
