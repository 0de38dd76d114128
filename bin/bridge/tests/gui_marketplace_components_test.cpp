// The readers of one plugin folder: front matter, the children shown under a
// plugin, the skills and markdown lists, the shared-server marks and the hook
// items, against small folders in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/server_marketplace/components.hpp>
#include <veltranquist_bridge/gui/server_marketplace/hooks.hpp>
#include <veltranquist_bridge/gui/server_marketplace/plugins.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace sm = vb::gui::server_marketplace;
namespace fs = std::filesystem;
using vb::fsutil_test::spit_into;
using vb::fsutil_test::TempDir;
using vb::testing::IsOk;

// Keeps the order of the items, so comparing the names also checks how the list was sorted.
std::vector<std::string> names_of(const std::vector<sm::MarketplaceItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

TEST(GuiMarketplaceFrontmatter, ReadsNameAndDescriptionFromTheHead) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> description;
  };
  // The block must open the text, after any byte order marks, and must be closed, or nothing is
  // read from it. Quotes are removed only as a matching pair, so a lone or mixed quote stays. A
  // repeated key takes the last value, an empty value is "" rather than absent, and "names" does
  // not count as "name".
  const Case cases[] = {
      {"---\nname: Alpha\ndescription: Does a\n---\nbody", "Alpha", "Does a"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: Bom\n---\n", "Bom", std::nullopt},
      {"---\nname: Open\nno closing line", std::nullopt, std::nullopt},
      {"text first\n---\nname: Late\n---\n", std::nullopt, std::nullopt},
      {"---\nname: \"Quoted\"\ndescription: 'single'\n---", "Quoted", "single"},
      {"---\nname: \"\n---", "\"", std::nullopt},
      {"---\nname: \"mixed'\n---", "\"mixed'", std::nullopt},
      {"---\n  name:   First  \r\nname: Second\n---", "Second", std::nullopt},
      {"---\nname:\n---", "", std::nullopt},
      {"---\nnames: x\ntitle: y\n---", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fm = sm::components::frontmatter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

TEST(GuiMarketplaceChildren, ListsSkillsAgentsHookEventsAndServers) {
  TempDir dir;
  const fs::path plugin = dir.path() / "alpha";
  spit_into(plugin / "skills" / "review" / "SKILL.md", "---\nname: Code review\n---\n");
  // Neither this dot folder nor the loose file beside it may appear among the children, nor make
  // the call fail.
  spit_into(plugin / "skills" / ".hidden" / "SKILL.md", "x");
  spit_into(plugin / "skills" / "notes.txt", "not a skill");
  spit_into(plugin / "agents" / "helper.md", "no front matter");
  spit_into(plugin / "agents" / "loud.MD", "skipped: the extension is not exactly md");
  spit_into(plugin / "hooks" / "hooks.json",
            R"({"hooks":{"Stop":[{"matcher":"*","hooks":[]}],"PreToolUse":[{"matcher":"*","hooks":[]}]}})");
  spit_into(plugin / ".mcp.json", R"({"mcpServers":{"zeta":{"url":"x"},"alpha":{}}})");

  auto children = sm::plugins::plugin_children(plugin);
  ASSERT_THAT(children, IsOk());
  using K = sm::ChildKind;
  // Children come grouped by kind: skills, agents, hooks, servers. Hook events and servers are
  // sorted by name, although the files above list Stop before PreToolUse and zeta before alpha.
  // The helper agent has no front matter, so its file stem serves as both id and name.
  const std::vector<sm::PluginChild> want{{K::Skills, "review", "Code review", false},
                                          {K::Agents, "helper", "helper", false},
                                          {K::Hooks, "PreToolUse", "PreToolUse", false},
                                          {K::Hooks, "Stop", "Stop", false},
                                          {K::Mcp, "alpha", "alpha", false},
                                          {K::Mcp, "zeta", "zeta", false}};
  EXPECT_EQ(*children, want);
  // The folder was never created: a plugin without any components is a success, not an error.
  EXPECT_THAT(sm::plugins::plugin_children(dir.path() / "empty"), IsOk());
}

TEST(GuiMarketplaceChildren, FirstBrokenComponentFailsTheCall) {
  struct Case {
    std::string file;
    std::string text;
    std::string error_start;
  };
  // An empty error_start matches any message, so for malformed JSON only the failure itself is
  // required, not the parser's wording.
  const Case cases[] = {
      {"skills/review/README.md", "no SKILL.md here", "read "},
      {"hooks/hooks.json", "{not json", ""},
      {".mcp.json", R"({"mcpServers":[]})", "invalid type"},
  };
  // A fresh directory per case keeps one broken component from hiding the next.
  for (const auto& c : cases) {
    TempDir dir;
    spit_into(dir.path() / c.file, c.text);
    auto children = sm::plugins::plugin_children(dir.path());
    ASSERT_FALSE(children) << c.file;
    EXPECT_TRUE(children.error().message().starts_with(c.error_start)) << children.error().message();
  }
}

TEST(GuiMarketplaceChildren, MarksOnlyServersDeclaredMoreThanOnce) {
  using K = sm::ChildKind;
  auto plugin = [](std::vector<sm::PluginChild> children) {
    auto item = sm::MarketplaceItem::builder("p", "").build();
    item.children = std::move(children);
    return item;
  };
  // "db" is declared by two plugins and "dup" twice by the same one, so both count as shared;
  // "solo" does not. The skill "twice" also repeats, but only servers are marked.
  std::vector<sm::MarketplaceItem> plugins{
      plugin({{K::Mcp, "db", "db", false}, {K::Mcp, "solo", "solo", false}, {K::Skills, "twice", "twice", false}}),
      plugin({{K::Mcp, "db", "db", false}, {K::Skills, "twice", "twice", false}}),
      plugin({{K::Mcp, "dup", "dup", false}, {K::Mcp, "dup", "dup", false}}),
  };
  // Works in place on the complete list, since a repeat can only be seen across all plugins.
  sm::plugins::mark_shared_mcp(plugins);
  std::vector<std::vector<bool>> shared;
  for (const auto& p : plugins) {
    shared.emplace_back();
    for (const auto& c : p.children) shared.back().push_back(c.shared);
  }
  EXPECT_EQ(shared, (std::vector<std::vector<bool>>{{true, false, false}, {true, false}, {true, true}}));
}

TEST(GuiMarketplaceComponents, SkillsListCarriesErrorsAsItems) {
  TempDir dir;
  spit_into(dir.path() / "beta" / "SKILL.md", "---\nname: beta skill\ndescription: Helps\n---\nBody");
  spit_into(dir.path() / "Alpha" / "SKILL.md", "plain");
  // A skill folder without SKILL.md makes plugin_children fail, but here it must stay in the list
  // as an item carrying its error.
  fs::create_directories(dir.path() / "gamma");
  spit_into(dir.path() / ".dot" / "SKILL.md", "skipped");

  auto skills = sm::components::list_skills(dir.path());
  ASSERT_THAT(skills, IsOk());
  // "Alpha" has no front matter and is named after its folder, while "beta skill" takes the name
  // from its file and keeps the folder name as its id.
  ASSERT_EQ(names_of(*skills), (std::vector<std::string>{"Alpha", "beta skill", "gamma"}));
  // Compared as exact text, so the order of the keys matters, and so does leaving out fields that
  // have no value, such as the error.
  EXPECT_EQ(veltranquist_json::to_string((*skills)[1]),
            R"({"id":"beta","name":"beta skill","source":"tenant","path":")" + (dir.path() / "beta").string() +
                R"(","summary":"Helps","readme":"---\nname: beta skill\ndescription: Helps\n---\nBody",)"
                R"("extra":{"id":"beta","name":"beta skill","description":"Helps"}})");
  const auto& broken = (*skills)[2];
  EXPECT_EQ(broken.path, (dir.path() / "gamma").string());
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("read " + (dir.path() / "gamma" / "SKILL.md").string() + ": "))
      << *broken.error;
  EXPECT_FALSE(broken.readme);
  EXPECT_EQ(veltranquist_json::to_string(broken.extra), "null");

  // A missing folder is an empty success, whereas a path that exists but is a plain file is an
  // error.
  EXPECT_THAT(sm::components::list_skills(dir.path() / "missing"), IsOk());
  spit_into(dir.path() / "file", "x");
  EXPECT_FALSE(sm::components::list_skills(dir.path() / "file"));
}

TEST(GuiMarketplaceComponents, MarkdownListTakesOnlyRegularMdFiles) {
  TempDir dir;
  spit_into(dir.path() / "style.md", "---\ndescription: House style\n---\n");
  spit_into(dir.path() / "upper.MD", "no");
  spit_into(dir.path() / "notes.txt", "no");
  // The name ends in .md, but this is a directory; the symbolic link made next is skipped as well,
  // even though its target is a valid entry.
  fs::create_directories(dir.path() / "folder.md");
  fs::create_symlink(dir.path() / "style.md", dir.path() / "link.md");

  auto rules = sm::components::list_markdown_dir(dir.path());
  ASSERT_THAT(rules, IsOk());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].id, "style");
  // The front matter gives only a description, so the name falls back to the file stem.
  EXPECT_EQ((*rules)[0].name, "style");
  EXPECT_EQ((*rules)[0].summary, "House style");
  EXPECT_EQ((*rules)[0].path, (dir.path() / "style.md").string());
}

TEST(GuiMarketplaceHooks, CommandHooksOneByOneAndHttpHooksSummedUp) {
  const std::string doc = R"({"hooks":{
    "Stop":[{"matcher":"*","hooks":[
      {"type":"http","url":"http://127.0.0.1:1/hooks/track","headers":{},"allowedEnvVars":[],"timeout":5},
      {"type":"command","command":"./notify.sh","async":true,"event":"Stop"}]}],
    "PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"./lint.sh","event":"PreToolUse"},
      {"type":"http","url":"http://127.0.0.1:1/hooks/govern","headers":{},"allowedEnvVars":[],"timeout":5}]}],
    "PostToolUse":[{"matcher":"*","hooks":[
      {"type":"http","url":"http://127.0.0.1:1/hooks/track","headers":{},"allowedEnvVars":[],"timeout":5}]}]}})";
  const fs::path path = "/plugins/alpha/hooks/hooks.json";
  // The document is passed in as text; the path is not opened, it only ends up on the summary
  // item.
  const auto items = sm::hooks::hook_items(doc, path);
  // Five hooks become three items: the three http hooks are folded into one summary placed first,
  // and each command hook gets its own item, with PreToolUse ahead of Stop.
  ASSERT_EQ(items.size(), 3u);

  const auto& summary = items[0];
  EXPECT_EQ(summary.id, "veltranquist-governance");
  EXPECT_EQ(summary.name, "Governance & tracking (active)");
  EXPECT_EQ(summary.path, path.string());
  // The URL ending in govern puts PreToolUse under governance; the two track URLs make Stop and
  // PostToolUse the 2 tracked events.
  EXPECT_EQ(summary.summary, "Governing PreToolUse; tracking 2 events");
  EXPECT_EQ(summary.readme,
            "System hooks installed by " + std::string(vb::brand::get().display_name) +
                ".\n\nGovernance (PreToolUse policy):\n- PreToolUse\n\nTracking:\n- PostToolUse\n- Stop\n");

  // The id is event, matcher and position in the hooks array. Http hooks count towards the
  // position, which is why the Stop command, second after one, ends in 1.
  EXPECT_EQ(items[1].id, "PreToolUse:Bash:0");
  EXPECT_EQ(items[1].name, "PreToolUse (Bash)");
  EXPECT_EQ(items[1].summary, "./lint.sh");
  EXPECT_EQ(items[1].path, "");
  EXPECT_EQ(items[2].id, "Stop:*:1");
  // The matcher is shown in parentheses only when it narrows something; "*" is left out.
  EXPECT_EQ(items[2].name, "Stop");
  EXPECT_EQ(items[2].summary, "./notify.sh (async)");
}

TEST(GuiMarketplaceHooks, OnlyTrackingOrNothingReadable) {
  const std::string tracking =
      R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"http","url":"u","headers":{},"allowedEnvVars":[],"timeout":1}]}]}})";
  // The URL "u" names neither endpoint and still counts as tracking, so governance has to be
  // recognised explicitly. With nothing governed, the summary starts directly at "tracking" and
  // the readme drops that section.
  const auto items = sm::hooks::hook_items(tracking, "/h.json");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].summary, "tracking 1 events");
  EXPECT_EQ(items[0].readme->find("Governance"), std::string::npos);

  // Malformed text yields an empty list here, while the same content makes plugin_children fail.
  EXPECT_TRUE(sm::hooks::hook_items("{not json", "/h.json").empty());
  EXPECT_TRUE(sm::hooks::hook_items(R"({"hooks":{}})", "/h.json").empty());
  TempDir dir;
  EXPECT_TRUE(sm::hooks::list_hooks(dir.path()).empty());
  // The file is looked up directly in the given directory, so a caller passes the hooks folder
  // rather than the plugin's root.
  spit_into(dir.path() / "hooks.json", tracking);
  EXPECT_EQ(sm::hooks::list_hooks(dir.path()).size(), 1u);
}

}  // namespace
