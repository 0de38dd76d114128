// Files beneath a root folder that others can change, and the sweep of the
// temporaries killed writes leave: a link anywhere below the root stops the
// operation before anything outside is read or written, and only a
// temporary of the bridge's own name whose writer is gone is ever deleted.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/beneath.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>

#include "fsutil_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
namespace tn = vb::fsutil::temp_names;
using vb::fsutil::beneath::Root;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::names_in;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::spit_into;
using vb::fsutil_test::TempDir;
using vb::testing::kill_points::ended_pid;

// A root folder "root" with "inside/", and "outside/" beside it that links
// inside the root point at.
struct Tree {
  // Declared before the two paths because their initialisers are built from it.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  Tree() {
    fs::create_directories(root / "inside");
    fs::create_directories(outside / "sub");
    // The contents tell the two sides apart: a read that returns "outside" has left the root.
    spit(outside / "secret.json", "outside");
    spit(root / "inside/file.json", "inside");
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink(outside / "secret.json", root / "inside/file-link.json");
  }
  Root open() const { return Root::open(root).value(); }
};

TEST(Beneath, ReadsWritesAndRemovesBelowTheRoot) {
  Tree t;
  const Root root = t.open();
  // Neither "new" nor "new/deeper" exists yet, so the write has to create both, and the folder it
  // creates is private whatever the file's own mode.
  ASSERT_TRUE(root.atomic_write("new/deeper/record.json", "{}", vb::fsutil::kMode0600));
  EXPECT_EQ(slurp(t.root / "new/deeper/record.json"), "{}");
  EXPECT_EQ(mode_of(t.root / "new/deeper/record.json"), 0600u);
  EXPECT_EQ(mode_of(t.root / "new/deeper"), 0700u);
  ASSERT_TRUE(root.atomic_write("inside/file.json", "again", vb::fsutil::kMode0644));
  EXPECT_EQ(slurp(t.root / "inside/file.json"), "again");
  EXPECT_EQ(mode_of(t.root / "inside/file.json"), 0644u);
  // The complete set of names also shows that the replacing write left no temporary beside the
  // file.
  EXPECT_EQ(names_in(t.root / "inside"), (std::set<std::string>{"file.json", "file-link.json"}));

  EXPECT_EQ(root.read_optional("inside/file.json").value(), "again");
  // A missing file and a missing folder on the way to it both count as success without a value, so
  // a caller can tell "not there" from a real failure.
  EXPECT_EQ(root.read_optional("inside/missing.json").value(), std::nullopt);
  EXPECT_EQ(root.read_optional("missing/file.json").value(), std::nullopt);
  EXPECT_TRUE(S_ISDIR(root.status("inside").value()->st_mode));
  // The status is that of the link itself; following it would report a folder.
  EXPECT_TRUE(S_ISLNK(root.status("linked").value()->st_mode));
  EXPECT_EQ(root.status("nothing/here").value(), std::nullopt);
  auto names = root.list("inside").value().value();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"file.json", "file-link.json"}));
  EXPECT_EQ(root.list("nothing").value(), std::nullopt);

  // A link is deleted itself, never what it points at.
  EXPECT_TRUE(root.remove("inside/file-link.json").value());
  // The second removal succeeds but answers false, since there was nothing left to delete.
  EXPECT_FALSE(root.remove("inside/file-link.json").value());
  EXPECT_EQ(slurp(t.outside / "secret.json"), "outside");
}

TEST(Beneath, NeverFollowsALinkNorLeavesTheRoot) {
  Tree t;
  const Root root = t.open();
  struct Case {
    std::string rel;
    int error;
  };
  // ELOOP stands for a path stopped at a link, EXDEV for one that would leave the root.
  // "inside/../../outside/x" goes down one level and up two, so it ends one level above the root
  // although it begins inside it.
  const std::vector<Case> cases{
      {"linked/secret.json", ELOOP},                                                     // a linked folder on the way
      {"linked/sub/new.json", ELOOP},                                                    // deeper below it
      {"../outside/secret.json", EXDEV},                                                 // climbing out
      {"inside/../../outside/x", EXDEV}, {(t.outside / "secret.json").string(), EXDEV},  // an absolute path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto written = root.atomic_write(c.rel, "planted", vb::fsutil::kMode0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), std::error_code(c.error, std::system_category())) << written.error().message();
    auto read = root.read_optional(c.rel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), std::error_code(c.error, std::system_category()));
    // The new folder is asked for beside the case's last component: "linked/secret.json" becomes
    // "linked/made". Creating folders has to obey the same limits as reading and writing.
    EXPECT_FALSE(root.create_dirs(fs::path(c.rel).parent_path() / "made", 0700));
  }
  // Removing a link is allowed, but removing through one is not: here "linked" is a folder on the
  // way, not the entry to delete.
  EXPECT_FALSE(root.remove("linked/secret.json"));
  EXPECT_FALSE(root.list("linked"));
  // A linked file at the end is not read through; a write replaces the link itself.
  auto read = root.read_optional("inside/file-link.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(std::errc::too_many_symbolic_link_levels)) << read.error().message();
  ASSERT_TRUE(root.atomic_write("inside/file-link.json", "mine", vb::fsutil::kMode0600));
  EXPECT_FALSE(fs::is_symlink(t.root / "inside/file-link.json"));
  EXPECT_EQ(slurp(t.root / "inside/file-link.json"), "mine");
  // Nothing outside changed.
  EXPECT_EQ(names_in(t.outside), (std::set<std::string>{"secret.json", "sub"}));
  EXPECT_TRUE(names_in(t.outside / "sub").empty());
  EXPECT_EQ(slurp(t.outside / "secret.json"), "outside");
}

TEST(Beneath, ASubfolderIsARootBelowItsParent) {
  Tree t;
  const Root root = t.open();
  auto inside = root.subfolder("inside");
  ASSERT_TRUE(inside) << inside.error().message();
  // The subfolder reports the joined path, and its relative names start from there: "file.json"
  // now means "inside/file.json".
  EXPECT_EQ(inside->path(), t.root / "inside");
  EXPECT_EQ(inside->read_optional("file.json").value(), std::optional<std::string>("inside"));
  // The same rules as for any path below the root.
  auto linked = root.subfolder("linked");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(std::errc::too_many_symbolic_link_levels)) << linked.error().message();
  EXPECT_TRUE(root.subfolder("missing").error().is_not_found());
  // From "inside" this climbs to the root's parent and reaches a folder that does exist, so the
  // refusal comes from the climb and not from a missing target.
  EXPECT_FALSE(inside->subfolder("../../outside"));
}

TEST(TempNames, OnlyAWritersOwnNamesAreTemporaries) {
  // Making a name and reading it back must agree: writer_of finds the process id in the name, but
  // only when the name belongs to the given file.
  const std::string name = tn::fresh_name(tn::stem_of("config.yaml"));
  EXPECT_EQ(tn::writer_of(name, "config.yaml"), ::getpid()) << name;
  EXPECT_EQ(tn::writer_of(name, "config.yml"), std::nullopt);
  // Whatever stem_of makes of a 100-character name, writer_of must still match the result with the
  // full name.
  const std::string long_name(100, 'n');
  EXPECT_EQ(tn::writer_of(tn::fresh_name(tn::stem_of(long_name)), long_name), ::getpid());
  // Every name breaks the form somewhere: a further suffix, upper-case hex, eleven digits instead
  // of twelve, a letter or a leading zero in the process id, no process id, no leading dot, or
  // just a plain ".tmp". Accepting one of them would let the sweep delete a file the bridge did
  // not stage.
  for (const std::string other :
       {".config.yaml.12.abcdef012345.tmp.bak", ".config.yaml.12.ABCDEF012345.tmp", ".config.yaml.12.abcdef01234.tmp",
        ".config.yaml.x12.abcdef012345.tmp", ".config.yaml.012.abcdef012345.tmp", ".config.yaml.abcdef012345.tmp",
        "config.yaml.12.abcdef012345.tmp", ".config.yaml.tmp", "config.yaml.tmp"}) {
    EXPECT_EQ(tn::writer_of(other, "config.yaml"), std::nullopt) << other;
  }
}

TEST(StaleTemps, OnlyTemporariesOfEndedWritersAreRemoved) {
  TempDir d;
  const fs::path target = d / "settings.json";
  const std::string dead = tn::name_for("settings.json", ended_pid(), "0123456789ab");
  const std::string dead_other = tn::name_for("other.json", ended_pid(), "0123456789ab");
  // The parent process is a writer other than this one that is still running, so its temporary
  // must survive.
  const std::string live = tn::name_for("settings.json", ::getppid(), "0123456789ab");
  const std::string mine = tn::fresh_name("settings.json");
  // The folder and the link below carry a valid name of an ended writer; they stay because only
  // regular files are swept.
  const std::string dead_folder = tn::name_for("settings.json", ended_pid(), "aaaaaaaaaaaa");
  const std::string dead_link = tn::name_for("settings.json", ended_pid(), "bbbbbbbbbbbb");
  for (const auto& n :
       {dead, dead_other, live, mine, std::string("settings.json.tmp"), std::string(".settings.json.tmp")}) {
    spit(d / n, "x");
  }
  fs::create_directory(d / dead_folder);
  fs::create_symlink(d / "settings.json.tmp", d / dead_link);

  // One path comes back out of all these entries. "other.json" has a dead writer too, but its
  // temporary belongs to another target and waits for a sweep of that one.
  EXPECT_EQ(vb::fsutil::remove_stale_temps(target), std::vector<fs::path>{d / dead});
  EXPECT_EQ(names_in(d.path()), (std::set<std::string>{dead_other, live, mine, dead_folder, dead_link,
                                                       "settings.json.tmp", ".settings.json.tmp"}));
  // The same beneath a root.
  spit(d / dead, "x");
  // Beneath a root the sweep takes and returns names relative to the root, not full paths.
  EXPECT_EQ(Root::open(d.path()).value().remove_stale_temps("settings.json"), std::vector<std::string>{dead});
  EXPECT_FALSE(fs::exists(d / dead));
}

TEST(StaleTemps, AKilledAtomicWriteIsSweptByTheNextRun) {
  TempDir d;
  const fs::path target = d / "state.json";
  spit(target, "old");
  // A writer killed after staging: its temporary carries its process id.
  const pid_t pid = ::fork();
  // The child ends by SIGKILL, which runs no destructors; a normal return would let its copy of
  // the TempDir delete the folder the parent still uses.
  if (pid == 0) {
    const std::string staged = tn::fresh_name("state.json");
    vb::fsutil_test::spit(d / staged, "half");
    ::kill(::getpid(), SIGKILL);
  }
  // The wait also reaps the child. Until then the ended process keeps its id, and a sweep could
  // take the writer for a live one.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The target and the half-written temporary; without this check the sweep below could pass with
  // nothing to do.
  ASSERT_EQ(names_in(d.path()).size(), 2u);
  ASSERT_EQ(vb::fsutil::remove_stale_temps(target).size(), 1u);
  EXPECT_EQ(names_in(d.path()), std::set<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), "old");
}

}  // namespace
