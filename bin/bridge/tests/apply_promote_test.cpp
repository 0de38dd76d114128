// Promotion of staged plugins with a backup and rollback, install stamps, the
// sweep of plugins the manifest dropped, and what a promotion killed at any
// point leaves for the next run.
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>
#include <veltranquist_bridge/sync/apply/node_deps.hpp>
#include <veltranquist_bridge/sync/apply/plugin.hpp>
#include <veltranquist_bridge/sync/apply/stamp.hpp>
#include <veltranquist_bridge/sync/apply/swap.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apply_test_support.hpp"
#include "fsutil_test_support.hpp"

extern char** environ;

namespace {

namespace vb = veltranquist_bridge;
namespace ap = veltranquist_bridge::sync::apply;
namespace fs = std::filesystem;
using vb::fsutil_test::names_in;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;

void make_plugin(const fs::path& dir, const std::string& version, int files = 3) {
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  for (int i = 0; i < files; ++i) spit(dir / "sub" / ("f" + std::to_string(i)), version + std::to_string(i));
}

// The rename of the staged copy onto the target fails; every other rename works.
std::error_code refuse_staged(const fs::path& from, const fs::path& to) {
  if (from.parent_path().filename() == "staging") return std::make_error_code(std::errc::device_or_resource_busy);
  return ap::swap::system_rename(from, to);
}

TEST(ApplySwap, PromotesNewAndReplacedPluginsAndRestoresOnFailure) {
  TempDir d;
  const auto staged = d / "staging/p";
  const auto target = d / "plugins/p";
  fs::create_directories(d / "plugins");

  make_plugin(staged, "a");
  auto first = ap::swap::promote_staged(staged, target, "p");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  EXPECT_EQ(slurp(target / "sub/f0"), "a0");
  EXPECT_FALSE(fs::exists(staged));

  // A leftover backup of a crashed run goes first; a plugin whose id is "p.old"
  // is another plugin, and stays.
  make_plugin(d / "plugins/.p.old", "stale");
  make_plugin(d / "plugins/p.old", "other");
  make_plugin(staged, "b");
  auto second = ap::swap::promote_staged(staged, target, "p");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*second);
  EXPECT_EQ(slurp(target / "sub/f0"), "b0");
  EXPECT_EQ(slurp(d / "plugins/p.old/sub/f0"), "other0");
  EXPECT_EQ(names_in(d / "plugins"), (std::set<std::string>{"p", "p.old"}));
  fs::remove_all(d / "plugins/p.old");

  vb::obs::capture::Capture cap;
  make_plugin(staged, "c");
  auto failed = ap::swap::promote_staged(staged, target, "p", refuse_staged);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("io error in promote staged p: ")) << failed.error().message();
  EXPECT_EQ(slurp(target / "sub/f0"), "b0");
  EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});
  auto restored = cap.with_message("promotion failed; the installed plugin was restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].field("plugin_id"), "p");
}

// The staging folder is on another file system than the plugins folder: a rename
// out of it fails with EXDEV, a rename within the plugins folder works.
std::error_code across_mounts(const fs::path& from, const fs::path& to) {
  if (from.parent_path().filename() == "staging") return std::make_error_code(std::errc::cross_device_link);
  return ap::swap::system_rename(from, to);
}

// As above, and the plugins folder refuses the copy's rename onto the target too.
std::error_code across_mounts_then_busy(const fs::path& from, const fs::path& to) {
  if (from.filename() == ".p.new") return std::make_error_code(std::errc::device_or_resource_busy);
  return across_mounts(from, to);
}

TEST(ApplySwap, StagingOnAnotherFileSystemIsCopiedBesideTheTargetFirst) {
  TempDir d;
  fs::create_directories(d / "plugins");
  const auto promote = [&](const std::string& version, ap::swap::Rename rename) {
    make_plugin(d / "staging/p", version);
    return ap::swap::promote_staged(d / "staging/p", d / "plugins/p", "p", rename);
  };

  for (const bool replaced : {false, true}) {
    // A copy a crashed run left beside the target must not merge into this one.
    make_plugin(d / "plugins/.p.new", "stale", 4);
    auto landed = promote(replaced ? "b" : "a", across_mounts);
    ASSERT_TRUE(landed) << landed.error().message();
    EXPECT_EQ(*landed, replaced);
    EXPECT_EQ(slurp(d / "plugins/p/sub/f2"), replaced ? "b2" : "a2");
    EXPECT_EQ(names_in(d / "plugins/p/sub"), (std::set<std::string>{"f0", "f1", "f2"}));
    EXPECT_FALSE(fs::exists(d / "staging/p"));
    EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});
  }

  // A copy that cannot take the target's place goes, and the installed copy returns.
  auto failed = promote("c", across_mounts_then_busy);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("io error in promote staged p: ")) << failed.error().message();
  EXPECT_EQ(slurp(d / "plugins/p/sub/f0"), "b0");
  EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});
}

// The staged copy's rename reports success but leaves a file where the plugin folder belongs.
std::error_code land_a_file(const fs::path& from, const fs::path& to) {
  if (from.parent_path().filename() != "staging") return ap::swap::system_rename(from, to);
  fs::remove_all(from);
  spit(to, "not a folder");
  return {};
}

TEST(ApplySwap, ATargetThatIsNoFolderAfterTheSwapFailsAndTheInstalledCopyReturns) {
  TempDir d;
  const auto staged = d / "staging/p";
  const auto target = d / "plugins/p";
  fs::create_directories(d / "plugins");
  const std::string did_not_land = "io error in promote staged p: promoted plugin directory did not land";

  make_plugin(staged, "a");
  auto fresh = ap::swap::promote_staged(staged, target, "p", land_a_file);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), did_not_land);

  fs::remove_all(target);
  make_plugin(target, "b");
  make_plugin(staged, "c");
  auto replaced = ap::swap::promote_staged(staged, target, "p", land_a_file);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), did_not_land);
  EXPECT_EQ(slurp(target / "sub/f0"), "b0");
  EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});

  // A link left where a removed plugin folder was is replaced like a folder.
  fs::remove_all(target);
  fs::create_directory_symlink(d / "gone", target);
  make_plugin(staged, "d");
  auto over_link = ap::swap::promote_staged(staged, target, "p");
  ASSERT_TRUE(over_link) << over_link.error().message();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target / "sub/f0"), "d0");
  EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});
}

TEST(ApplySwap, NodeModulesComeAlongOnlyWhenTheirMarkerMatches) {
  TempDir d;
  const auto target = d / "plugins/p";
  fs::create_directories(d / "plugins");
  for (const char* v : {"one", "two"}) {
    make_plugin(d / "staging/p", v);
    spit(d / "staging/p/package.json", "{}");
    spit(d / "staging/p/package-lock.json", "{\"lockfileVersion\":3}");
    if (fs::exists(target)) {
      // The installed copy's packages were installed for these very inputs.
      fs::create_directories(target / "node_modules/left-pad");
      spit(target / "node_modules" / std::string(ap::node_deps::kMarker),
           *ap::node_deps::install_digest(target, "package-lock.json"));
    }
    auto promoted = ap::swap::promote_staged(d / "staging/p", target, "p");
    ASSERT_TRUE(promoted.has_value()) << promoted.error().message();
  }
  EXPECT_TRUE(fs::exists(target / "node_modules/left-pad"));

  // A changed lockfile or package.json makes the old packages worthless.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"{}", "{\"lockfileVersion\":3,\"changed\":true}"},
      {"{\"dependencies\":{\"left-pad\":\"1\"}}", "{\"lockfileVersion\":3,\"changed\":true}"},
  };
  for (const auto& [package, lock] : changes) {
    SCOPED_TRACE(package + " " + lock);
    fs::create_directories(target / "node_modules/left-pad");
    spit(target / "node_modules" / std::string(ap::node_deps::kMarker),
         *ap::node_deps::install_digest(target, "package-lock.json"));
    make_plugin(d / "staging/p", "three");
    spit(d / "staging/p/package.json", package);
    spit(d / "staging/p/package-lock.json", lock);
    ASSERT_TRUE(ap::swap::promote_staged(d / "staging/p", target, "p").has_value());
    EXPECT_FALSE(fs::exists(target / "node_modules"));
  }
}

TEST(ApplyStamp, AStampCountsOnlyForItsDigestAndPluginsFolder) {
  TempDir d;
  const auto meta = d / "meta";
  const auto plugins = d / "plugins";
  const auto entry = vb::apply_test::plugin_entry("p", {{"a", "x"}});
  EXPECT_FALSE(ap::stamp::current(meta, plugins, entry));  // no folder, no stamp

  ASSERT_TRUE(ap::stamp::write(meta, "p", {entry.sha256.as_str(), plugins.string(), {"srv"}}));
  EXPECT_EQ(slurp(meta / "plugin-stamps/p.json"), "{\"sha256\":\"" + entry.sha256.as_str() + "\",\"root\":\"" +
                                                      plugins.string() + "\",\"mcp_servers\":[\"srv\"]}");
  EXPECT_EQ(vb::fsutil_test::mode_of(meta / "plugin-stamps/p.json"), 0644u);
  EXPECT_FALSE(ap::stamp::current(meta, plugins, entry));  // the folder is gone: staged again
  fs::create_directories(plugins);
  spit(plugins / "p", "a file where the folder was");
  EXPECT_FALSE(ap::stamp::current(meta, plugins, entry));
  fs::remove(plugins / "p");
  fs::create_directories(plugins / "p");
  auto s = ap::stamp::current(meta, plugins, entry);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mcp_servers, std::vector<std::string>{"srv"});

  // A folder of that id under another plugins folder is not the one the stamp vouches for.
  fs::create_directories(d / "elsewhere/p");
  EXPECT_FALSE(ap::stamp::current(meta, d / "elsewhere", entry));
  EXPECT_FALSE(ap::stamp::current(meta, plugins, vb::apply_test::plugin_entry("p", {{"a", "y"}})));
  // A later version's extra keys do not matter; an unreadable stamp is just no stamp.
  spit(meta / "plugin-stamps/p.json",
       "{\"sha256\":\"" + entry.sha256.as_str() + "\",\"root\":\"" + plugins.string() + "\",\"future\":1}");
  EXPECT_TRUE(ap::stamp::current(meta, plugins, entry));
  spit(meta / "plugin-stamps/p.json", "{");
  EXPECT_FALSE(ap::stamp::current(meta, plugins, entry));

  ASSERT_TRUE(ap::stamp::clear(meta, "p"));
  ASSERT_TRUE(ap::stamp::clear(meta, "p"));  // already gone
  EXPECT_FALSE(fs::exists(meta / "plugin-stamps/p.json"));
}

TEST(ApplyStalePlugins, OnlyTheBridgesOwnDroppedPluginsAreRemoved) {
  TempDir d;
  const auto meta = d / "meta";
  const auto plugins = d / "plugins";
  for (const char* name : {"kept", "dropped", "admin-tool", ".cache", "kept.old", ".kept.old", ".admin-tool.old"})
    fs::create_directories(plugins / name);
  spit(plugins / "notes.txt", "a file");
  for (const char* name : {"kept", "dropped"}) ASSERT_TRUE(ap::stamp::write(meta, name, {"x", plugins.string(), {}}));

  namespace po = vb::auth::plugin_oauth;
  po::PluginTokenCache tokens(std::make_shared<po::secret_store::MemorySecretStore>());
  for (const char* name : {"kept", "dropped"}) tokens.put("https://gw.example", name, {"hook-token", 4102444800});

  veltranquist_models::bridge::manifest::SignedManifest m;
  m.plugins = {vb::apply_test::plugin_entry("kept", {})};
  auto removed = ap::plugin::remove_stale_plugins(plugins, meta, m, &tokens);
  ASSERT_TRUE(removed) << removed.error().message();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{".kept.old", "dropped", "kept.old"}));
  EXPECT_EQ(names_in(plugins), (std::set<std::string>{".admin-tool.old", ".cache", "admin-tool", "kept", "notes.txt"}));
  EXPECT_EQ(names_in(meta / "plugin-stamps"), std::set<std::string>{"kept.json"});
  EXPECT_FALSE(tokens.get("https://gw.example", "dropped", 0));
  EXPECT_TRUE(tokens.get("https://gw.example", "kept", 0));

  // A promotion that stopped after its swap left a claim, not a stamp: the
  // folder is still the bridge's, and goes once the manifest drops it.
  fs::create_directories(plugins / "half-done");
  ASSERT_TRUE(ap::stamp::claim(meta, "half-done", plugins));
  EXPECT_FALSE(ap::stamp::current(meta, plugins, vb::apply_test::plugin_entry("half-done", {})));
  auto claimed = ap::plugin::remove_stale_plugins(plugins, meta, m, &tokens);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(*claimed, std::vector<std::string>{"half-done"});
  EXPECT_EQ(names_in(meta / "plugin-stamps"), std::set<std::string>{"kept.json"});

  // A manifest without plugins empties the folder of the bridge's plugins only.
  auto all = ap::plugin::remove_stale_plugins(plugins, meta, {}, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<std::string>{"kept"});
  EXPECT_EQ(names_in(plugins), (std::set<std::string>{".admin-tool.old", ".cache", "admin-tool", "notes.txt"}));
}

// The child side of the kill test: promotes two versions of one plugin in turn
// as the apply step does (stamp claimed, swap, stamp written) until killed.
TEST(ApplyPromotionChild, PromoteUntilKilled) {
  const char* dir = std::getenv("VQ_PROMOTION_LOOP_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by ApplyPromotion.KilledAtAnyPointLeavesOneCompleteCopy";
  const fs::path root(dir);
  for (std::uint64_t i = 0;; ++i) {
    const std::string version = i % 2 == 0 ? "a" : "b";
    make_plugin(root / "staging/p", version, 20);
    if (!ap::stamp::claim(root / "meta", "p", root / "plugins")) _exit(2);
    if (!ap::swap::promote_staged(root / "staging/p", root / "plugins/p", "p")) _exit(3);
    if (!ap::stamp::write(root / "meta", "p", {version, (root / "plugins").string(), {}})) _exit(4);
  }
}

TEST(ApplyPromotion, KilledAtAnyPointLeavesOneCompleteCopy) {
  TempDir d;
  fs::create_directories(d / "plugins");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    std::string filter = "--gtest_filter=ApplyPromotionChild.PromoteUntilKilled";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<std::string> env_text{"VQ_PROMOTION_LOOP_DIR=" + d.path().string()};
    // Not the runner's sharding: the one test the child is to run would fall in one shard only.
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("GTEST_SHARD_INDEX=") &&
          !std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS="))
        env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended on its own with " << status;

    // A stamp with a digest vouches for a complete copy of its version; a claim
    // (no digest) vouches for nothing, and is not current for any version.
    auto text = vb::fsutil::read_optional_bytes(d / "meta/plugin-stamps/p.json");
    ASSERT_TRUE(text);
    if (*text) {
      auto stamp = veltranquist_json::from_str<ap::stamp::PluginStamp>(**text);
      ASSERT_TRUE(stamp) << **text;
      if (!stamp->sha256.empty()) {
        ASSERT_EQ(names_in(d / "plugins/p/sub").size(), 20u) << "round " << round;
        for (int i = 0; i < 20; ++i)
          ASSERT_EQ(slurp(d / "plugins/p/sub" / ("f" + std::to_string(i))), stamp->sha256 + std::to_string(i));
      }
    }
    // The next run promotes afresh over whatever was left.
    make_plugin(d / "staging/p", "c", 20);
    ASSERT_TRUE(ap::stamp::clear(d / "meta", "p"));
    auto next = ap::swap::promote_staged(d / "staging/p", d / "plugins/p", "p");
    ASSERT_TRUE(next) << next.error().message();
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(slurp(d / "plugins/p/sub" / ("f" + std::to_string(i))), "c" + std::to_string(i));
    EXPECT_EQ(names_in(d / "plugins"), std::set<std::string>{"p"});
  }
}

}  // namespace
