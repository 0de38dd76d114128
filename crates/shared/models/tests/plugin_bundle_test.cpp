/*
 * Checks reading a plugin manifest from JSON and finding the Node lockfile of a plugin directory.
 * The manifest tests go from the smallest accepted text through a full one to refused ones, and
 * cover the positional array form as well. The lockfile test builds real files, directories and
 * links in a temporary directory, because the result depends on what kind of entry each name is.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <unistd.h>

#include <veltranquist_models/bridge/plugin_bundle.hpp>

namespace pb = veltranquist_models::bridge::plugin_bundle;
namespace fs = std::filesystem;

TEST(PluginManifest, NameAloneTakesDefaults) {
  // Only the name is required. Missing texts read as empty strings and missing lists as empty,
  // while author, hooks and skills stay unset.
  auto m = pb::read_manifest(R"({"name":"tools"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "tools");
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->version, "");
  EXPECT_FALSE(m->author);
  EXPECT_FALSE(m->hooks);
  EXPECT_TRUE(m->keywords.empty());
  EXPECT_TRUE(m->dependencies.empty());
  EXPECT_FALSE(m->skills);
}

TEST(PluginManifest, FullManifest) {
  // Unknown keys such as somethingElse are ignored. The component entries may be a list, a string
  // or an object, and a null mcpServers counts as unset.
  auto m = pb::read_manifest(R"({
    "name": "tools", "description": "d", "version": "1.2.0",
    "author": {"name": "Ann", "url": "https://a.example"}, "hooks": "./hooks/hooks.json",
    "keywords": ["a", "b"], "installationPreference": "user",
    "skills": ["./skills"], "agents": "./agents", "commands": {"x": 1}, "mcpServers": null,
    "homepage": "h", "repository": "r", "license": "MIT", "category": "dev",
    "dependencies": ["base", {"name": "extra", "marketplace": "acme", "version": "^1"}],
    "somethingElse": [1, 2, 3]
  })");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->author);
  EXPECT_EQ(m->author->name, "Ann");
  EXPECT_EQ(m->author->email, "");
  EXPECT_EQ(m->hooks, "./hooks/hooks.json");
  EXPECT_EQ(m->installation_preference, "user");
  // Checked with ASSERT because the next lines dereference all three.
  ASSERT_TRUE(m->skills && m->agents && m->commands);
  EXPECT_TRUE(m->skills->is_array());
  EXPECT_TRUE(m->agents->is_string());
  EXPECT_EQ(m->commands->as_object().at("x").as_int64(), 1);
  EXPECT_FALSE(m->mcp_servers);
  EXPECT_EQ(m->license, "MIT");
  ASSERT_EQ(m->dependencies.size(), 2u);
  // A dependency is either a bare name or an object; a bare one has no marketplace, and only the
  // object form has a detailed() part to read.
  EXPECT_TRUE(m->dependencies[0].is_plain());
  EXPECT_EQ(m->dependencies[0].name(), "base");
  EXPECT_EQ(m->dependencies[0].marketplace(), std::nullopt);
  EXPECT_FALSE(m->dependencies[1].is_plain());
  EXPECT_EQ(m->dependencies[1].name(), "extra");
  EXPECT_EQ(m->dependencies[1].marketplace(), "acme");
  EXPECT_EQ(m->dependencies[1].detailed()->version, "^1");
}

TEST(PluginManifest, ReadFailures) {
  // When an entry fits neither form, the error names the enum and not the inner cause, so a
  // missing name, a number and a null all give this text.
  const std::string untagged = "data did not match any variant of untagged enum ManifestDependency";
  struct Case {
    std::string name, text, message;
  };
  // Null is refused for the description, version and lists, although leaving those keys out is
  // fine.
  const Case cases[] = {
      {"no name", R"({"description":"d"})", "missing field `name`"},
      {"hooks object", R"({"name":"n","hooks":{"PreToolUse":[]}})", "invalid type: map, expected a string"},
      {"author string", R"({"name":"n","author":"Ann"})",
       "invalid type: string \"Ann\", expected struct ManifestAuthor"},
      {"author without name", R"({"name":"n","author":{"email":"e"}})", "missing field `name`"},
      {"keywords not strings", R"({"name":"n","keywords":[1]})", "invalid type: integer `1`, expected a string"},
      {"null description", R"({"name":"n","description":null})", "invalid type: null, expected a string"},
      {"null version", R"({"name":"n","version":null})", "invalid type: null, expected a string"},
      {"null keywords", R"({"name":"n","keywords":null})", "invalid type: null, expected a sequence"},
      {"null dependencies", R"({"name":"n","dependencies":null})", "invalid type: null, expected a sequence"},
      {"dependency without name", R"({"name":"n","dependencies":[{"marketplace":"m"}]})", untagged},
      {"dependency number", R"({"name":"n","dependencies":[7]})", untagged},
      {"dependency null", R"({"name":"n","dependencies":[null]})", untagged},
      {"duplicate", R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {"trailing text", R"({"name":"n"} {})", ""},
  };
  for (const auto& c : cases) {
    auto r = pb::read_manifest(c.text);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the message is compared, and an empty one asks just for a failure.
    if (!c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    }
  }
}

TEST(PluginManifest, ArrayFormsAndNullAuthor) {
  // Fields may also come by position. The dependencies are the sixteenth element, and inside a
  // dependency the marketplace is the third, after name and version.
  auto m =
      pb::read_manifest(R"(["n","d","1",null,null,[],null,null,null,null,null,null,null,null,null,[["x",null,"mk"]]])");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1");
  ASSERT_EQ(m->dependencies.size(), 1u);
  EXPECT_EQ(m->dependencies[0].marketplace(), "mk");
  auto a = pb::read_manifest(R"({"name":"n","author":null})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->author);
}

namespace {
// Owns a directory for one scope. The process id and a random number in its name keep parallel
// runs apart, and the destructor uses the error_code overload so that a failed removal does not
// throw.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vq-plugin-bundle-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // lookup runs.
  void file(const std::string& name) { std::ofstream(path_ / name) << "{}"; }

 private:
  fs::path path_;
};
}  // namespace

TEST(NodeLockfile, FirstRegularFileInListOrder) {
  {
    TempDir d;
    // Created first but not returned: the fixed name order decides, not the order of creation.
    d.file("package-lock.json");
    d.file("bun.lockb");
    EXPECT_EQ(pb::node_lockfile(d.path()), "bun.lockb");
  }
  {
    TempDir d;
    // A directory with a lockfile name is passed over, and the search goes on to
    // npm-shrinkwrap.json, which comes before package-lock.json.
    fs::create_directory(d.path() / "bun.lock");
    d.file("npm-shrinkwrap.json");
    d.file("package-lock.json");
    EXPECT_EQ(pb::node_lockfile(d.path()), "npm-shrinkwrap.json");
  }
  {
    TempDir d;
    d.file("real.json");
    // Links are followed: one to a regular file counts, while the dangling bun.lock below is
    // skipped.
    fs::create_symlink(d.path() / "real.json", d.path() / "package-lock.json");
    fs::create_symlink(d.path() / "missing", d.path() / "bun.lock");
    EXPECT_EQ(pb::node_lockfile(d.path()), "package-lock.json");
  }
  {
    TempDir d;
    // yarn.lock is not among the names looked for, and a directory that does not exist gives
    // nullopt instead of an error.
    d.file("yarn.lock");
    EXPECT_EQ(pb::node_lockfile(d.path()), std::nullopt);
    EXPECT_EQ(pb::node_lockfile(d.path() / "absent"), std::nullopt);
  }
}
