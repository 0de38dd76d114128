// Managed skill folders and the MCP ownership sidecar: what SKILL.md says, which
// skills a target selects under which folder names, and that only what the
// bridge recorded is ever removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/integration/managed_skills.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace ms = veltranquist_bridge::integration::managed_skills;
namespace sidecar = veltranquist_bridge::integration::mcp_sidecar;
namespace ft = veltranquist_bridge::fsutil_test;
namespace yaml = veltranquist_models::yaml;
using veltranquist_bridge::host_sync::HostSyncReport;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;

namespace {

using veltranquist_bridge::host_writer_test::manifest_of;
using veltranquist_bridge::host_writer_test::skill;

// Tests compare this number before and after an apply: a file replaced by a new one would normally
// show another inode, even with the same bytes.
ino_t inode_of(const std::filesystem::path& p) { return veltranquist_bridge::host_writer_test::stamp_of(p).inode; }

// Checks each description twice: against the exact text written, then by parsing that text back.
// The first pins where quotes appear, the second proves they carry the same value.
TEST(SkillMarkdown, DescriptionsAreQuotedWhereYamlWouldReadThemOtherwise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plain words", "Plain words"},
      {"a: b", "\"a: b\""},
      {"*starred", "\"*starred\""},
      {"has # hash", "\"has # hash\""},
      {"say \"hi\": now", "\"say \\\"hi\\\": now\""},
      {"`tick", "\"`tick\""},
      {"[Beta] summarise", "\"[Beta] summarise\""},
      {"]closing", "\"]closing\""},
      {"{team} notes", "\"{team} notes\""},
      {"}closing", "\"}closing\""},
      {", then more", "\", then more\""},
      {"inner - dash", "inner - dash"},
      {"C:\\path\\to", "\"C:\\\\path\\\\to\""},
      {"plain \\ backslash", "plain \\ backslash"},
      {"two\nlines", "\"two\\nlines\""},
      {"one\nkey: injected", "\"one\\nkey: injected\""},
      {"cr\rhere", "\"cr\\rhere\""},
  };
  for (const auto& [description, shown] : cases) {
    auto md = ms::skill_markdown(skill("s", description));
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ(*md, "---\nname: Skill s\ndescription: " + shown + "\n---\n\nBody\n") << description;
    // The agent's YAML reader gets the description back, and no other key.
    const std::string front = md->substr(4, md->find("\n---\n", 4) - 4);
    auto parsed = yaml::parse(front);
    ASSERT_TRUE(parsed) << description;
    const auto* map = parsed->as_mapping();
    ASSERT_NE(map, nullptr) << description;
    // Two entries mean name and description. Without quoting, "one\nkey: injected" would put a
    // third key on its own line.
    EXPECT_EQ(map->entries().size(), 2u) << description;
    const auto* read = map->find("description");
    ASSERT_TRUE(read && read->as_string()) << description;
    EXPECT_EQ(*read->as_string(), description);
  }
}

// The name and description lines read back, with a YAML 1.1 reader such as
// Hermes's, as exactly the manifest's text: never as another kind of value,
// trimmed, or refused over a character a plain or quoted scalar cannot hold.
TEST(SkillMarkdown, NameAndDescriptionReadBackAsTheManifestText) {
  // The text with a NUL is built with its length, 3 + 1 + 4 = 8, because a plain literal would end
  // at the NUL.
  const std::vector<std::string> texts = {
      "true",
      "yes",
      "null",
      "",
      "0123",
      "1.5",
      "  padded  ",
      "\tlead tab",
      "bell\x07here",
      std::string("nul\0here", 8),
      "del\x7f",
      "nel\u0085x",
      "line\u2028sep",
      "para\u2029x",
      "\ufeffbom",
      "esc\x1b[0m",
      "a: b",
      "evil\ndescription: injected",
      "*alias",
      "[list]",
      "x #comment",
      "back\\slash \"q\"",
      "\u202eevil\u202c \U0001F600 e\u0301",
  };
  for (const auto& text : texts) {
    SkillEntry entry = skill("s", text);
    // The empty text is tried as a description alone; the name falls back to "x" for that case.
    entry.name = veltranquist_identifiers::SkillName::try_new(text.empty() ? std::string("x") : text).value();
    auto md = ms::skill_markdown(entry);
    ASSERT_TRUE(md) << md.error().message();
    // Cuts out the YAML between the markers: 4 skips the opening "---\n", the search starts there
    // so it finds the closing marker, and subtracting 4 turns its position into a length.
    const std::string front = md->substr(4, md->find("\n---\n", 4) - 4);
    auto parsed = yaml::parse(front);
    ASSERT_TRUE(parsed) << parsed.error().message() << " for " << front;
    const auto* map = parsed->as_mapping();
    ASSERT_NE(map, nullptr) << front;
    EXPECT_EQ(map->entries().size(), 2u) << front;
    const auto* name = map->find("name");
    ASSERT_TRUE(name && name->as_string()) << front;
    EXPECT_EQ(*name->as_string(), entry.name.as_str()) << front;
    const auto* description = map->find("description");
    ASSERT_TRUE(description && description->as_string()) << front;
    EXPECT_EQ(*description->as_string(), text) << front;
  }
  // A folder name that looks like a number is still the skill's name as text.
  const ms::SkillTarget named{"/unused", ms::Naming::Named, HostKind::OpenCode};
  auto md = ms::skill_markdown_named(named, skill("s"), "2024");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "---\nname: \"2024\"\ndescription: Does things\n---\n\nBody\n");
}

// Covers three sources of front matter: extra keys from the manifest, a block the instructions
// bring themselves, and the bridge's own two lines when there are no instructions.
TEST(SkillMarkdown, PassThroughFrontMatterAndOwnFrontMatter) {
  auto with_extra = skill("s", "d", "No newline");
  yaml::Mapping extra;
  extra.push_back("allowed-tools", "Bash");
  // This key must not reach the output, or the front matter would hold two names. The other extra
  // key follows the description.
  extra.push_back("name", "ignored: the bridge writes the name");
  with_extra.frontmatter = extra;
  auto md = ms::skill_markdown(with_extra);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md, "---\nname: Skill s\ndescription: d\nallowed-tools: Bash\n---\n\nNo newline\n");

  // Instructions that open with (indented) front matter are the whole file.
  const std::string own = "  ---\nname: mine\n---\nText";
  md = ms::skill_markdown(skill("s", "d", own));
  ASSERT_TRUE(md);
  // The indentation before the marker survives and no second block is put in front; the one change
  // is the newline the text lacked at its end.
  EXPECT_EQ(*md, own + "\n");

  md = ms::skill_markdown(skill("s", "d", std::nullopt));
  ASSERT_TRUE(md);
  // Absent instructions still leave the closing marker and the blank line, with no body after
  // them.
  EXPECT_EQ(*md, "---\nname: Skill s\ndescription: d\n---\n\n");
}

TEST(SkillMarkdown, NamedModeNamesTheSkillByItsFolder) {
  const ms::SkillTarget named{"/unused", ms::Naming::Named, HostKind::OpenCode};
  auto md = ms::skill_markdown_named(named, skill("s", "d", "\n---\nname: old\n\n  description: kept\n---\nBody  \n\n"),
                                     "my-skill");
  ASSERT_TRUE(md) << md.error().message();
  // The blank line before the marker, the old name and the empty line inside the block are gone.
  // The indented description and the body, with its trailing spaces and newlines, are kept as they
  // were.
  EXPECT_EQ(*md, "---\nname: my-skill\n  description: kept\n---\nBody  \n\n");
  // No closing marker: the bridge's own front matter, the instructions unchanged.
  md = ms::skill_markdown_named(named, skill("s", "d", "---\nunterminated"), "my-skill");
  ASSERT_TRUE(md);
  // The opening "---" alone does not count as front matter, so it ends up in the body below a
  // complete block, and the missing final newline is added.
  EXPECT_EQ(*md, "---\nname: my-skill\ndescription: d\n---\n\n---\nunterminated\n");
  // Plain mode keeps the skill's own front matter as it is.
  const ms::SkillTarget plain{"/unused", ms::Naming::Plain, HostKind::Hermes};
  md = ms::skill_markdown_named(plain, skill("s", "d", "---\nname: old\n---\n"), "s");
  ASSERT_TRUE(md);
  // The folder name "s" passed in has no effect here: the file keeps "name: old".
  EXPECT_EQ(*md, "---\nname: old\n---\n");
}

TEST(SkillSelection, FolderNames) {
  // Letters become lower case, a run of other characters becomes one "-", and dashes at the ends
  // go. Names stop at 64 characters: "x" and 70 "y" keep 63 of the "y". With 63 "a" and "-b" the
  // cut at 64 would end in "-", so 63 characters remain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Skill!", "my-skill"},
      {"--a__b--", "a-b"},
      {"A-b", "a-b"},
      {"x" + std::string(70, 'y'), "x" + std::string(63, 'y')},
      {std::string(63, 'a') + "-b", std::string(63, 'a')},  // the cut leaves no trailing "-"
      {"_-_", ""},
  };
  for (const auto& [id, folder] : cases) EXPECT_EQ(ms::skill_folder_name(id), folder) << id;
}

TEST(SkillSelection, ProductsUnsafeIdsAndCollisions) {
  const ms::SkillTarget plain{"/unused", ms::Naming::Plain, HostKind::Hermes};
  const ms::SkillTarget named{"/unused", ms::Naming::Named, HostKind::Hermes};

  // "other" lists hosts that do not include Hermes and must drop out; "alpha" lists hermes and
  // stays, as do the two given no list here.
  const auto m = manifest_of({skill("zeta"), skill("other", "d", "b", {"claude-code", "vim"}),
                              skill("alpha", "d", "b", {"hermes"}), skill("Beta")});
  auto chosen = plain.selected(m);
  ASSERT_TRUE(chosen) << chosen.error().message();
  std::vector<std::string> folders;
  for (const auto& s : *chosen) folders.push_back(s.folder);
  // The result is sorted by bytes, not in manifest order, which is why the capital "Beta" comes
  // before "alpha". Plain mode also keeps the capital in the folder name.
  EXPECT_EQ(folders, (std::vector<std::string>{"Beta", "alpha", "zeta"}));

  // In plain mode different ids never collide; in named mode they can.
  const auto colliding = manifest_of({skill("a_b"), skill("A-b")});
  EXPECT_TRUE(plain.selected(colliding));
  auto collision = named.selected(colliding);
  ASSERT_FALSE(collision);
  // The message names the ids in manifest order, a_b first, although A-b sorts before it.
  EXPECT_EQ(collision.error().message(), "skills a_b and A-b both map to the folder a-b; rename one");

  // These ids would make a hidden folder, a nested path, the parent folder or a name with a space.
  // One of them fails the whole selection, so "fine" is not returned either.
  for (const std::string id : {".hidden", "a/b", "..", "a b"}) {
    auto unsafe = plain.selected(manifest_of({skill("fine"), skill(id)}));
    ASSERT_FALSE(unsafe) << id;
    EXPECT_EQ(unsafe.error().message(), "unsafe skill id in manifest: " + id);
  }
  // Named mode reduces this id to an empty folder name, which would point at the skills folder
  // itself, so the selection fails.
  EXPECT_FALSE(named.selected(manifest_of({skill("_-_")})));
}

// Runs a plain-mode Hermes target against a skills folder in a temporary directory. The folder is
// not created up front, so a test that plants files in it creates it first.
class SkillFolder : public ::testing::Test {
 protected:
  ft::TempDir tmp;
  // Members are initialised in declaration order: tmp must come before root, and root before
  // target, which is built from it.
  std::filesystem::path root = tmp.path() / "skills";
  ms::SkillTarget target{root, ms::Naming::Plain, HostKind::Hermes};

  std::filesystem::path state() const { return root / ms::kStateFile; }
  std::expected<void, veltranquist_bridge::host_sync::ApplyError> apply(const ms::SignedManifest& m) {
    return target.apply(m, report);
  }
  // All apply calls of one test write into this report, so a count of its warnings covers the
  // calls made so far.
  HostSyncReport report;
};

// Follows one folder through its life: two skills applied, one dropped, then all cleared, with a
// user's folder beside them that must come through untouched.
TEST_F(SkillFolder, ApplyPrunesAndClearRemovesOnlyWhatWasRecorded) {
  std::filesystem::create_directories(root / "users-own");
  ft::spit(root / "users-own" / "SKILL.md", "mine");

  ASSERT_TRUE(apply(manifest_of({skill("one"), skill("two")})));
  EXPECT_EQ(ft::slurp(root / "one" / "SKILL.md"), "---\nname: Skill one\ndescription: Does things\n---\n\nBody\n");
  auto recorded = ms::read_managed_state(root);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->ids, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(recorded->version.size(), 16u);
  EXPECT_EQ(ft::mode_of(root / "one" / "SKILL.md"), 0644u);

  // Unchanged skills are left as they are; a dropped skill loses its folder.
  const ino_t before = inode_of(root / "one" / "SKILL.md");
  ASSERT_TRUE(apply(manifest_of({skill("one")})));
  // The same inode shows that the second apply did not replace the file of a skill whose content
  // had not changed.
  EXPECT_EQ(inode_of(root / "one" / "SKILL.md"), before);
  EXPECT_FALSE(std::filesystem::exists(root / "two"));
  // The recorded version follows the set of skills: dropping "two" changes it although "one" is
  // the same.
  EXPECT_NE(ms::read_managed_state(root)->version, recorded->version);

  ASSERT_TRUE(target.clear());
  EXPECT_FALSE(std::filesystem::exists(root / "one"));
  EXPECT_FALSE(std::filesystem::exists(state()));
  EXPECT_EQ(ft::slurp(root / "users-own" / "SKILL.md"), "mine");
  // Nothing recorded: nothing to remove.
  EXPECT_TRUE(target.clear());
  EXPECT_TRUE(std::filesystem::exists(root / "users-own"));
}

// Ownership comes from the record or from identical content, not from the folder's name. A folder
// with other content is skipped with a warning, and the rest of the manifest is still applied.
TEST_F(SkillFolder, AUsersFolderUnderAManagedNameIsLeftToTheUser) {
  std::filesystem::create_directories(root / "review");
  ft::spit(root / "review" / "SKILL.md", "mine");
  ft::spit(root / "review" / "notes.txt", "kept");
  ASSERT_TRUE(apply(manifest_of({skill("review"), skill("other")})));
  EXPECT_EQ(ft::slurp(root / "review" / "SKILL.md"), "mine");
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_NE(report.warnings[0].message.find("`review`"), std::string::npos);
  // "review" must stay out of the record, because clear removes what is recorded and would then
  // take the user's files with it.
  EXPECT_EQ(ms::read_managed_state(root)->ids, (std::vector<std::string>{"other"}));
  ASSERT_TRUE(target.clear());
  EXPECT_EQ(ft::names_in(root / "review"), (std::set<std::string>{"SKILL.md", "notes.txt"}));

  // A folder holding exactly what the bridge writes (a run that stopped before
  // recording it) is taken as the bridge's.
  const std::string ours = ms::skill_markdown(skill("again")).value();
  std::filesystem::create_directories(root / "again");
  ft::spit(root / "again" / "SKILL.md", ours);
  // The earlier clear left no record, so the matching SKILL.md is the one sign that this folder is
  // the bridge's. Without this rule an interrupted run would leave it unmanaged for good.
  ASSERT_TRUE(apply(manifest_of({skill("again")})));
  EXPECT_EQ(ms::read_managed_state(root)->ids, (std::vector<std::string>{"again"}));
}

TEST_F(SkillFolder, StateFilesThatDoNotReadStopTheWriter) {
  std::filesystem::create_directories(root / "kept");
  // The first text is not JSON; the second is valid JSON but lacks the ids, which counts as
  // corrupt too, not as an empty list.
  for (const std::string text : {"{not json", "{\"version\": \"v\"}"}) {
    ft::spit(state(), text);
    auto applied = apply(manifest_of({skill("one")}));
    ASSERT_FALSE(applied) << text;
    EXPECT_EQ(applied.error().message(),
              "serialize " + state().string() +
                  " is corrupt; refusing to treat a corrupt sidecar as empty: " + *applied.error().source_message());
    // Clearing must fail as well: treating the record as empty would forget the folders it names.
    // The checks below show that neither the state file nor the skills folder changed.
    EXPECT_FALSE(target.clear());
    EXPECT_EQ(ft::slurp(state()), text);
    EXPECT_FALSE(std::filesystem::exists(root / "one"));
  }
  ft::spit(state(), "{\"version\": \"v\", \"ids\": [\"kept\"], \"extra\": 1}");
  auto read = ms::read_managed_state(root);
  ASSERT_TRUE(read) << read.error().message();
  // An unknown key such as "extra" is ignored, so a record with additional fields still reads.
  EXPECT_EQ(*read, (ms::ManagedState{"v", {"kept"}, {}}));
}

TEST_F(SkillFolder, RecordedNamesThatLeaveTheFolderAreNeverRemoved) {
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(tmp.path() / "outside");
  // Joined to the skills folder, "../outside" names its sibling, while the empty name and "." name
  // the folder itself. The manifest has none of them, so each would be pruned as a dropped skill
  // if it were trusted.
  ft::spit(state(), "{\"version\": \"v\", \"ids\": [\"../outside\", \"\", \".\"]}");
  ASSERT_TRUE(apply(manifest_of({skill("one")})));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside"));
  EXPECT_TRUE(std::filesystem::exists(root / "one"));
  ft::spit(state(), "{\"version\": \"v\", \"ids\": [\"..\"]}");
  // Here the recorded name would resolve to the parent, the whole temporary directory. Clear skips
  // it and still succeeds.
  ASSERT_TRUE(target.clear());
  EXPECT_TRUE(std::filesystem::exists(root));
}

TEST(McpSidecar, RecordsReadsAndDisappearsWhenEmpty) {
  ft::TempDir tmp;
  const auto path = sidecar::beside(tmp.path() / "config.yaml");
  // The sidecar's name does not depend on the config file's name, only on its folder.
  EXPECT_EQ(path, tmp.path() / ".veltranquist-mcp.json");

  auto none = sidecar::read(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Writing nothing where nothing is recorded succeeds.
  EXPECT_TRUE(sidecar::write(path, {}));

  ASSERT_TRUE(sidecar::write(path, {"zeta", "alpha"}));
  // The slugs keep the order they were given in, "zeta" before "alpha"; nothing sorts them.
  EXPECT_EQ(ft::slurp(path), "{\n  \"slugs\": [\n    \"zeta\",\n    \"alpha\"\n  ]\n}");
  EXPECT_EQ(ft::mode_of(path), 0600u);
  EXPECT_EQ(*sidecar::read(path), (std::vector<std::string>{"zeta", "alpha"}));

  // An empty list deletes the sidecar instead of storing an empty array, so a missing file and an
  // empty record mean the same.
  ASSERT_TRUE(sidecar::write(path, {}));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A number where a slug belongs makes the whole file corrupt, and the failed read leaves its
  // text in place.
  ft::spit(path, "{\"slugs\": [1]}");
  auto corrupt = sidecar::read(path);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("serialize " + path.string() +
                                                    " is corrupt; refusing to treat a corrupt sidecar as empty"));
  EXPECT_EQ(ft::slurp(path), "{\"slugs\": [1]}");
  ft::spit(path, "{\"other\": true}");
  // Unlike the skills' state file, a sidecar without its list reads as empty, not as corrupt.
  EXPECT_TRUE(sidecar::read(path)->empty());
}

}  // namespace
