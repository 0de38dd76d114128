// Staging of changed plugins: manifest path containment, archive verification
// (entries refused, files verified by digest) and the gateway answers that
// decide between an archive, file-by-file fetching and a stale manifest.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/archive.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>
#include <veltranquist_bridge/sync/apply/stage.hpp>

#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/gateway.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "apply_test_support.hpp"
#include "fsutil_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace ap = veltranquist_bridge::sync::apply;
namespace tg = vq_test_gateway::bridge;
using vb::apply_test::plugin_entry;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using Type = tg::TarEntry::Type;

// A backslash counts as a separator, so "a\\b.txt" comes back as a/b.txt. The check is on each
// component and not on where the path ends up: "a\\..\\x" would still resolve to x inside the
// root, yet it is refused for holding "..". Empty and "." components and colons are refused too.
TEST(ApplySafePath, ManifestPathsStayBelowThePluginRoot) {
  for (const char* ok : {"a.txt", "skills/x/SKILL.md", "a\\b.txt"})
    EXPECT_TRUE(ap::safe_path::manifest_relative(ok)) << ok;
  EXPECT_EQ(ap::safe_path::manifest_relative("a\\b.txt")->generic_string(), "a/b.txt");
  for (const char* bad :
       {"", "/etc/passwd", "\\x", "../x", "a/../../x", "a\\..\\x", "a//b", "./a", "a/.", "c:x", "a/b:c"}) {
    auto r = ap::safe_path::manifest_relative(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the path as it was given, before any separator is converted, so the text
    // can be searched for in the manifest itself.
    EXPECT_EQ(r.error().message(), std::string("unsafe path in manifest: ") + bad);
  }
  EXPECT_EQ(*ap::safe_path::join_under("/root", "a/b"), std::filesystem::path("/root/a/b"));
}

// The explicit lengths (9, 4 and 1) matter: built from a plain literal, each string would stop at
// its NUL and the case would test a harmless or empty path instead.
TEST(ApplySafePath, AManifestPathHoldingNulIsRefused) {
  // Written as given, "skills/x\0" would land at skills/x and "a\0/b" at a.
  for (const std::string& bad : {std::string("skills/x\0", 9), std::string("a\0/b", 4), std::string("\0", 1)}) {
    auto r = ap::safe_path::manifest_relative(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().message(), "unsafe path in manifest: " + bad);
    // join_under must apply the same check itself, since a caller may reach it without going
    // through manifest_relative first.
    EXPECT_FALSE(ap::safe_path::join_under("/root", bad));
  }
}

struct ArchiveCase {
  const char* name;
  std::vector<tg::TarEntry> entries;
  // Compared as a prefix, so the digest cases can stop at "expected " and need not spell out the
  // hashes that follow.
  const char* error;  // empty: success
};

TEST(ApplyArchive, EntriesAreCheckedAgainstTheManifest) {
  const auto plugin = plugin_entry("p", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  // The archive is read more leniently than the manifest in one respect: a leading "./" is dropped
  // here, while manifest_relative refuses "./a". Links are refused even when their target is a
  // listed file, and a repeated entry is refused even when its bytes are the same. In "oversized"
  // the entry has 14 bytes against the 5 of the listed content, and this shows up as a digest
  // mismatch.
  const std::vector<ArchiveCase> cases = {
      {"exact", {{"a.txt", "alpha"}, {"sub/", "", Type::Dir}, {"sub/b.txt", "beta"}}, ""},
      {"current_dir_prefix", {{"./a.txt", "alpha"}, {"./sub/b.txt", "beta"}}, ""},
      {"parent", {{"a.txt", "alpha"}, {"../x", "x"}}, "unsafe path in manifest: p: archive entry ../x"},
      {"absolute", {{"/x", "x"}}, "unsafe path in manifest: p: archive entry /x"},
      // Named like a listed file once its root is dropped; an extractor honouring it writes to /a.txt.
      {"absolute_listed",
       {{"/a.txt", "alpha"}, {"sub/b.txt", "beta"}},
       "unsafe path in manifest: p: archive entry /a.txt"},
      {"symlink_inside",
       {{"a.txt", "alpha", Type::Symlink, "sub/b.txt"}},
       "unsafe path in manifest: p: archive entry a.txt"},
      {"hardlink",
       {{"sub/b.txt", "beta"}, {"a.txt", "", Type::Hardlink, "sub/b.txt"}},
       "unsafe path in manifest: p: archive entry a.txt"},
      {"unlisted", {{"a.txt", "alpha"}, {"extra.txt", "x"}}, "unsafe path in manifest: p: archive entry extra.txt"},
      {"duplicate", {{"a.txt", "alpha"}, {"a.txt", "alpha"}}, "unsafe path in manifest: p: archive entry a.txt"},
      {"missing",
       {{"a.txt", "alpha"}},
       "io error in complete archive for plugin p: archive lacks manifest file sub/b.txt"},
      {"wrong_digest", {{"a.txt", "ALPHA"}, {"sub/b.txt", "beta"}}, "hash mismatch for file p/a.txt: expected "},
      {"oversized", {{"a.txt", "alpha and more"}, {"sub/b.txt", "beta"}}, "hash mismatch for file p/a.txt: expected "},
  };
  for (const auto& c : cases) {
    TempDir d;
    // The stage lies one level below the temporary folder so that "../x", if it were honoured,
    // would land at d/x, where the check at the end of the loop looks for it.
    const auto stage = d / "stage";
    std::filesystem::create_directories(stage);
    auto r = ap::archive::extract_verified(tg::tar_gz(c.entries), plugin, stage);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(slurp(stage / "a.txt"), "alpha") << c.name;
      EXPECT_EQ(slurp(stage / "sub/b.txt"), "beta") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(d / "x")) << c.name;
  }
  // A missing file fails only after the others were written.
  TempDir d;
  // Files are written while the archive is being read, and completeness is checked at the end. A
  // failed extraction can therefore leave verified files behind, so a caller must not take a
  // filled folder as proof of success.
  ASSERT_FALSE(ap::archive::extract_verified(tg::tar_gz({{"a.txt", "alpha"}}), plugin, d.path()));
  EXPECT_EQ(slurp(d / "a.txt"), "alpha");
  // Bytes that are no gzip stream are a read error naming the plugin.
  auto junk = ap::archive::extract_verified("not an archive", plugin, d.path());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("io error in read archive for plugin p: ")) << junk.error().message();
}

TEST(ApplyArchive, TheLargestDeclaredSizeStillReadsTheEntry) {
  // The read limit is one byte past the declared size; at the top of the
  // range that byte must not wrap the limit round to nothing.
  auto plugin = plugin_entry("p", {{"a.txt", "alpha"}});
  // For a 5-byte file the limit would be 6; for the largest 64-bit value, adding one gives 0 and
  // the entry would be read as empty. The digest is still that of "alpha", so success also shows
  // that the size bounds the read and need not equal the length.
  plugin.files[0].size = std::numeric_limits<std::uint64_t>::max();
  TempDir d;
  auto r = ap::archive::extract_verified(tg::tar_gz({{"a.txt", "alpha"}}), plugin, d.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(d / "a.txt"), "alpha");
}

TEST(ApplyArchive, AnEmptyPluginStagesAnEmptyFolder) {
  TempDir d;
  // The directory entry is not listed in the manifest, yet it is accepted and creates nothing:
  // folders come into being through the files they hold.
  ASSERT_TRUE(ap::archive::extract_verified(tg::tar_gz({{"docs/", "", Type::Dir}}), plugin_entry("p", {}), d.path()));
  EXPECT_TRUE(vb::fsutil_test::names_in(d.path()).empty());
}

// The staging of one plugin against the local gateway.
struct StageFixture : ::testing::Test {
  TempDir dir;
  vq_test_gateway::Gateway gateway;
  vb::apply_test::Runtime rt;
  tg::PluginSpec spec{"p", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}};

  // Built afresh for each call. Neither the staging nor the plugins folder exists yet, so a test
  // that needs an installed copy or an obstacle in the staging folder has to create it before
  // calling stage().
  ap::stage::StageInputs inputs() {
    return {*rt.runtime, vb::gateway::GatewayClient(gateway.origin(), *rt.http), "bearer-1", dir / "staging",
            dir / "plugins"};
  }
  std::expected<std::string, vb::host_sync::ApplyError> stage() {
    // The coroutine is created and driven to its end within one expression, so the temporaries
    // passed to stage_one outlive it. Storing the task and running it later would not give that
    // guarantee.
    return vb::runtime::block_on(*rt.runtime, ap::stage::stage_one(inputs(), vb::apply_test::entry_of(spec)));
  }
  // The digest is part of the address, so an archive is requested for exactly the content the
  // manifest describes.
  std::string archive_path() const { return "/v1/bridge/plugins/p/archive/" + spec.digest(); }
  std::size_t hits(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.target == path ? 1 : 0;
    return n;
  }
};

TEST_F(StageFixture, ArchiveIsUnpackedAndVerified) {
  gateway.on("GET", archive_path(), vq_test_gateway::Reply{200, {}, tg::tar_gz(spec.tar_entries())});
  auto r = stage();
  ASSERT_TRUE(r) << r.error().message();
  // On success the result is the id of the staged plugin; its files are below staging/<id>.
  EXPECT_EQ(*r, "p");
  EXPECT_EQ(slurp(dir / "staging/p/sub/b.txt"), "beta");
  EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer bearer-1");
}

TEST_F(StageFixture, ConflictMeansTheManifestWentStale) {
  gateway.on("GET", archive_path(), vq_test_gateway::Reply::text(409, "gone"));
  auto r = stage();
  ASSERT_FALSE(r);
  // A 409 has an error type of its own because the remedy differs: the manifest has to be fetched
  // again, whereas trying the files one by one would use the same outdated list.
  EXPECT_TRUE(r.error().is<vb::host_sync::ApplyError::StaleManifest>());
}

// A 404 on the archive switches to single files. The gateway offers a.txt as well, so zero
// requests for it prove that it was copied from the installed plugin, while b.txt, whose installed
// bytes differ, costs one request.
TEST_F(StageFixture, NoArchiveFetchesFileByFileReusingMatchingInstalledFiles) {
  gateway.on("GET", archive_path(), vq_test_gateway::Reply::text(404, "no archives"));
  gateway.on("GET", "/v1/bridge/plugins/p/a.txt", vq_test_gateway::Reply::text(200, "alpha"));
  gateway.on("GET", "/v1/bridge/plugins/p/sub/b.txt", vq_test_gateway::Reply::text(200, "beta"));
  // The installed copy holds a.txt as the manifest has it and an outdated b.txt.
  std::filesystem::create_directories(dir / "plugins/p/sub");
  spit(dir / "plugins/p/a.txt", "alpha");
  spit(dir / "plugins/p/sub/b.txt", "old beta");
  auto r = stage();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(dir / "staging/p/a.txt"), "alpha");
  EXPECT_EQ(slurp(dir / "staging/p/sub/b.txt"), "beta");
  EXPECT_EQ(hits("/v1/bridge/plugins/p/a.txt"), 0u);
  EXPECT_EQ(hits("/v1/bridge/plugins/p/sub/b.txt"), 1u);
}

TEST_F(StageFixture, DownloadedFileWithAnotherDigestFails) {
  gateway.on("GET", archive_path(), vq_test_gateway::Reply::text(404, "no archives"));
  gateway.on("GET", "/v1/bridge/plugins/p/a.txt", vq_test_gateway::Reply::text(200, "alpha"));
  gateway.on("GET", "/v1/bridge/plugins/p/sub/b.txt", vq_test_gateway::Reply::text(200, "tampered"));
  // With nothing installed, both files come from the gateway. The digest is checked on this route
  // just as for an archive, and the error gives both the expected and the received digest.
  auto r = stage();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("hash mismatch for file p/sub/b.txt: expected " + tg::sha256_hex("beta") +
                                              ", got " + tg::sha256_hex("tampered")))
      << r.error().message();
}

TEST_F(StageFixture, AFileThatCannotBeWrittenFailsTheStaging) {
  // Staged without it, the plugin would be promoted with a file missing.
  gateway.on("GET", archive_path(), vq_test_gateway::Reply::text(404, "no archives"));
  gateway.on("GET", "/v1/bridge/plugins/p/a.txt", vq_test_gateway::Reply::text(200, "alpha"));
  gateway.on("GET", "/v1/bridge/plugins/p/sub/b.txt", vq_test_gateway::Reply::text(200, "beta"));
  // A directory standing where the file should go makes the write fail whatever the user's rights
  // are, which changed permission bits would not do for root.
  std::filesystem::create_directories(dir / "staging/p/a.txt");
  auto r = stage();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("io error in write " + (dir / "staging/p/a.txt").string()))
      << r.error().message();
}

TEST_F(StageFixture, TruncatedArchiveIsAReadError) {
  auto bytes = tg::tar_gz(spec.tar_entries());
  // Half of the gzip stream starts with a valid header but breaks off, so the failure comes in the
  // middle of reading. It must surface as an Io error, not as a missing file or a wrong digest.
  gateway.on("GET", archive_path(), vq_test_gateway::Reply{200, {}, bytes.substr(0, bytes.size() / 2)});
  auto r = stage();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vb::host_sync::ApplyError::Io>()) << r.error().message();
  EXPECT_NE(r.error().message().find("for plugin p"), std::string::npos) << r.error().message();
}

TEST_F(StageFixture, StagingManyPluginsReportsEachAndStopsAtTheFirstError) {
  std::vector<tg::PluginSpec> specs;
  std::vector<vb::sync::apply::stage::PluginEntry> entries;
  for (int i = 0; i < 6; ++i) {
    specs.push_back({"p" + std::to_string(i), {{"f.txt", "v" + std::to_string(i)}}});
    entries.push_back(vb::apply_test::entry_of(specs.back()));
    gateway.on("GET", "/v1/bridge/plugins/p" + std::to_string(i) + "/archive/" + specs.back().digest(),
               vq_test_gateway::Reply{200, {}, tg::tar_gz(specs.back().tar_entries())});
  }
  std::vector<std::string> staged;
  vb::sync::CancelToken token;
  auto all = vb::runtime::block_on(
      *rt.runtime,
      ap::stage::stage_changed(inputs(), entries, token, [&](const std::string& id) { staged.push_back(id); }));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(*all);
  // The order in which plugins finish is not part of the contract, so the ids are sorted before
  // they are compared.
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));

  // This replaces the earlier reply for p3 while the other five still succeed. Unlike a 404, a 500
  // does not lead to single-file fetching but fails the whole batch with PluginFetch.
  gateway.on("GET", "/v1/bridge/plugins/p3/archive/" + specs[3].digest(), vq_test_gateway::Reply::text(500, "boom"));
  auto failed =
      vb::runtime::block_on(*rt.runtime, ap::stage::stage_changed(inputs(), entries, token, [](const std::string&) {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<vb::host_sync::ApplyError::PluginFetch>());

  // Cancelling is not an error: the result holds a value, and that value is false, where a
  // finished batch gives true. Callers must look at both. The reply for p3 is still 500, so a
  // batch that ran on regardless would fail here instead.
  token.cancel();
  auto cancelled =
      vb::runtime::block_on(*rt.runtime, ap::stage::stage_changed(inputs(), entries, token, [](const std::string&) {}));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

}  // namespace
