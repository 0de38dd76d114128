/*
 * Checks the file helpers by what they leave on disk: contents, permission bits and the names in
 * the folder. The atomic write gets the most attention: it is watched through inotify, made to
 * fail in its write and in its rename, and killed at random moments, and the target must hold
 * either its old or its new bytes. Tests that lower a limit or give up privileges run in a child
 * process, whose exit code carries the result back. The rest covers read-back checks, temporary
 * names, optional reads, private append files, the home folder in paths and the wording of errors.
 */
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>

#include <csignal>
#include <random>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace veltranquist_bridge::fsutil {
namespace {

namespace fs = std::filesystem;
using fsutil_test::in_child;
using fsutil_test::mode_of;
using fsutil_test::names_in;
using fsutil_test::ScopedEnv;
using fsutil_test::ScopedUmask;
using fsutil_test::slurp;
using fsutil_test::spit;
using fsutil_test::TempDir;

// Each byte is the low byte of one generator value, so zeros and invalid text occur as well.
std::string random_bytes(std::size_t n, std::mt19937& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// ---- modes ----

struct ModeCase {
  mode_t umask;
  bool private_file;  // atomic_write_0600, else atomic_write_0644
  mode_t file_mode;
  // Depends on the umask for a public file, but not for a private one.
  mode_t new_folder_mode;
};

class AtomicWriteModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AtomicWriteModes, ModesDoNotDependOnTheUmask) {
  const ModeCase c = GetParam();
  TempDir dir;
  // Declared after the TempDir, so the folder is made under the old umask, and that umask is back
  // before the folder is deleted.
  ScopedUmask mask(c.umask);
  const fs::path target = dir / "new/state.json";

  auto written = c.private_file ? atomic_write_0600(target, "{}") : atomic_write_0644(target, "{}");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(mode_of(target), c.file_mode);
  EXPECT_EQ(mode_of(target.parent_path()), c.new_folder_mode);

  // Rewriting an existing file with other bits resets them.
  ASSERT_EQ(::chmod(target.c_str(), c.private_file ? 0644 : 0600), 0);
  written = c.private_file ? atomic_write_0600(target, "[]") : atomic_write_0644(target, "[]");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_EQ(mode_of(target), c.file_mode);
}

// Under umask 077 a file created as 0644 comes out as 0600, so the write has to set the mode
// itself. A new folder starts from 0777: umask 022 leaves 0755 and 077 leaves 0700, while a
// private file's folder is 0700 under both.
INSTANTIATE_TEST_SUITE_P(Umasks, AtomicWriteModes,
                         ::testing::Values(ModeCase{077, true, 0600, 0700}, ModeCase{022, true, 0600, 0700},
                                           ModeCase{077, false, 0644, 0700}, ModeCase{022, false, 0644, 0755}));

TEST(AtomicWrite, ExistingParentIsLeftAsItIs) {
  TempDir dir;
  // Wider than a private write would choose; only folders the write creates get its mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(atomic_write_0600(dir / "secret", "s"));
  EXPECT_EQ(mode_of(dir.path()), 0755);
}

TEST(AtomicWrite, PathWithoutFolderWritesIntoTheWorkingFolder) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto written = atomic_write_0644("plain.txt", "hello");
  // The working folder belongs to the whole process, so it is put back before an assertion can
  // return early and leave later tests in a deleted folder.
  fs::current_path(old);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(slurp(dir / "plain.txt"), "hello");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain.txt"});
}

TEST(CreateDirAll, NarrowsTheFolderButNotItsNewParents) {
  TempDir dir;
  ScopedUmask mask(022);
  const fs::path leaf = dir / "a/b/leaf";
  // The parents take the plain 0777 less the umask, which is 0755 here; only the last folder is
  // made private.
  ASSERT_TRUE(create_dir_all_mode_0700(leaf));
  EXPECT_EQ(mode_of(leaf), 0700);
  EXPECT_EQ(mode_of(dir / "a"), 0755);
  EXPECT_EQ(mode_of(dir / "a/b"), 0755);

  ASSERT_EQ(::chmod(leaf.c_str(), 0755), 0);
  // A folder that already exists is narrowed too, unlike the existing parent of an atomic write.
  ASSERT_TRUE(create_dir_all_mode_0700(leaf));
  EXPECT_EQ(mode_of(leaf), 0700);
}

TEST(CreateDirAll, FileInTheWayIsAnError) {
  TempDir dir;
  spit(dir / "file", "x");
  EXPECT_FALSE(create_dir_all_mode_0700(dir / "file"));
  EXPECT_FALSE(create_dir_all_mode_0700(dir / "file/sub"));
}

TEST(CheckMode, MismatchNamesThePathAndTheOctalMode) {
  TempDir dir;
  const fs::path p = dir / "f";
  spit(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  EXPECT_TRUE(check_mode(p, 0640));
  // The file has 640 where 600 was asked for. The message gives the requested mode in octal
  // without a leading zero, and the code is the general one because no system call failed.
  auto r = check_mode(p, kMode0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), p.string() + ": permissions did not read back as 600");
  EXPECT_EQ(r.error().code(), other_error());
  // Only the nine permission bits count.
  ASSERT_EQ(::chmod(p.c_str(), 04600), 0);
  EXPECT_TRUE(check_mode(p, kMode0600));
}

// ---- atomicity ----

std::vector<std::pair<std::uint32_t, std::string>> drain_events(int fd) {
  std::vector<std::pair<std::uint32_t, std::string>> events;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The descriptor must be non-blocking: an empty queue then makes the read fail and ends the
    // loop, where a blocking one would wait for ever.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // The name field is padded with zero bytes, so the string is built up to the first of them
      // and not from the field's length.
      events.emplace_back(ev->mask, ev->len > 0 ? std::string(ev->name) : std::string());
      // Records vary in size: the fixed header is followed by as many name bytes as len says.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return events;
}

TEST(AtomicWrite, StagesInTheSameFolderAndRenamesOverTheTarget) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  spit(target, "old");

  // The watch begins after the old content was written, so the queue holds only what the atomic
  // write does.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
  ASSERT_TRUE(atomic_write_0600(target, "new"));
  auto events = drain_events(fd);
  ::close(fd);

  // Exactly three events: the staged file is created, leaves its name and arrives under the
  // target's. Both halves of the rename appear because it stays within the watched folder, and a
  // deletion would mean that the target was missing for a moment.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].first & IN_CREATE, IN_CREATE);
  const std::string staged = events[0].second;
  EXPECT_NE(staged, "state.json");
  EXPECT_EQ(events[1], std::make_pair(std::uint32_t{IN_MOVED_FROM}, staged));
  EXPECT_EQ(events[2], std::make_pair(std::uint32_t{IN_MOVED_TO}, std::string("state.json")));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), "new");
}

// A user who keeps a settings file in a dotfiles folder and links it into place
// keeps the link: the write replaces the file it leads to.
TEST(AtomicWrite, ALinkOfTheWritersOwnKeepsLeadingToTheWrittenFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // link (in home) -> target
    const char* file;                                        // the file that ends up written, in dotfiles
  } cases[] = {
      {"absolute", {{"settings.json", "@/settings.json"}}, "settings.json"},
      {"relative", {{"settings.json", "../dotfiles/settings.json"}}, "settings.json"},
      {"a chain", {{"settings.json", "other.json"}, {"other.json", "@/deep/settings.json"}}, "deep/settings.json"},
      {"dangling", {{"settings.json", "@/missing.json"}}, "missing.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path dotfiles = dir / "dotfiles";
    fs::create_directories(home);
    fs::create_directories(dotfiles / "deep");
    // The dangling case has no file to replace, so the write must create the one the link names.
    if (std::string_view(c.name) != "dangling") spit(dotfiles / c.file, "{\"theme\":\"dark\"}");
    for (const auto& [link, target] : c.links) {
      // A leading "@" stands for the dotfiles folder: "@/settings.json" becomes its full path plus
      // "/settings.json". Other targets are used as written and resolve against the link's folder.
      std::string to = target;
      if (to.starts_with('@')) to = dotfiles.string() + to.substr(1);
      fs::create_symlink(to, home / link);
    }
    const auto home_names = names_in(home);
    const auto dotfiles_names = names_in(dotfiles);

    ASSERT_THAT(atomic_write_0600(home / "settings.json", "{}"), IsOk());
    EXPECT_TRUE(fs::is_symlink(home / "settings.json"));
    EXPECT_EQ(slurp(dotfiles / c.file), "{}");
    EXPECT_EQ(mode_of(dotfiles / c.file), 0600);
    // Nothing staged is left in either folder.
    EXPECT_EQ(names_in(home), home_names);
    auto expected = dotfiles_names;
    // Only the first component shows in the listing. "deep" and "settings.json" are there already
    // and change nothing in the set; "missing.json" is the one new name.
    expected.insert(fs::path(c.file).begin()->string());
    EXPECT_EQ(names_in(dotfiles), expected);
    // The conditional write has to follow the link too; the content differs from the "{}" just
    // written, so it really writes.
    EXPECT_THAT(write_if_changed(home / "settings.json", "[]", 0600), IsOk());
    EXPECT_EQ(slurp(dotfiles / c.file), "[]");
  }
}

// An elevated write follows no link another user could have planted: it
// replaces the link and leaves the file it pointed at alone.
TEST(AtomicWrite, AnotherOwnersLinkIsReplacedNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a link another owner";
  }
  TempDir dir;
  const fs::path victim = dir / "victim";
  spit(victim, "root's own");
  const fs::path link = dir / "managed.json";
  fs::create_symlink(victim, link);
  // lchown changes the owner of the link and not of the file it points at, so just the link
  // belongs to someone other than the writer.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  ASSERT_THAT(atomic_write_0644(link, "{}"), IsOk());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "{}");
  EXPECT_EQ(slurp(victim), "root's own");
}

TEST(AtomicWrite, FailedRenameRemovesTheStagedFileAndKeepsTheTarget) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir / "target";
  ASSERT_TRUE(fs::create_directory(target));
  spit(target / "keep", "kept");

  // The staged file is complete by the time the rename is refused, so the write has to clean up
  // after itself.
  auto r = atomic_write_0600(target, "bytes");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::is_a_directory)) << r.error().message();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(slurp(target / "keep"), "kept");
}

TEST(AtomicWrite, FailedWriteRemovesTheStagedFileAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir / "target";
  spit(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  // The file-size limit makes the write itself fail half-way.
  int rc = in_child([&] {
    // With the signal ignored, crossing the limit makes the write fail instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered too, which an unprivileged process cannot undo, so all this
    // happens in a child.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    // 65536 bytes against a limit of 4096. The child answers 0 for the expected error, 1 if the
    // write succeeded, 2 for another error and 10 if the limit could not be set.
    auto r = atomic_write_0600(target, std::string(1 << 16, 'x'));
    if (r) return 1;
    return r.error().is(std::errc::file_too_large) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST(AtomicWrite, KilledWriterLeavesTheOldOrTheNewContentNeverATornFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  std::mt19937 rng(std::random_device{}());
  // Different lengths, so a short or mixed file cannot pass for either.
  const std::string first = random_bytes(3 << 19, rng);
  const std::string second = random_bytes(1 << 20, rng);
  ASSERT_TRUE(atomic_write_0600(target, first));

  // Between 0.2 and 40 milliseconds, so the rounds stop the writer at different stages.
  std::uniform_int_distribution<useconds_t> pause(200, 40000);
  for (int round = 0; round < 10; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::uint64_t i = 0;; ++i) {
        // _exit skips the destructors, so the child's copy of the TempDir does not delete the
        // folder. It also ends the child without a signal, which the parent reports as a writer
        // that failed on its own.
        if (!atomic_write_0600(target, (i % 2 == 0) ? second : first)) ::_exit(3);
      }
    }
    ::usleep(pause(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

    const std::string now = slurp(target);
    EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    // The mode must hold at every moment as well, so it has to be set on the staged file before
    // the rename.
    EXPECT_EQ(mode_of(target), 0600);
  }
  // A killed writer may leave its staged file, but only beside the target.
  for (const auto& name : names_in(dir.path())) {
    if (name != "state.json") {
      EXPECT_TRUE(name.starts_with(".state.json.")) << name;
    }
  }
}

// A write killed before its rename leaves its staged copy beside the target
// (in the Drive folder, among the bridge's state); the next process's first
// write of that file removes it, and leaves a live writer's and a look-alike
// alone.
TEST(AtomicWrite, TheNextWriteRemovesAKilledWritersStagedFile) {
  TempDir dir;
  const fs::path target = dir / ".drive-state.json";
  spit(target, "{}");
  // The stem comes from the same function the write uses, so the made-up names are ones the sweep
  // will recognise.
  const std::string stem = veltranquist_bridge::fsutil::temp_names::stem_of(target.filename().string());
  const std::string stale = veltranquist_bridge::fsutil::temp_names::name_for(
      stem, veltranquist_bridge::testing::kill_points::ended_pid(), "0123456789ab");
  const std::string live = veltranquist_bridge::fsutil::temp_names::name_for(stem, ::getppid(), "0123456789ab");
  for (const auto& name : {stale, live, std::string(".drive-state.json.tmp")}) spit(dir / name, "{\"cursor\": 1}");

  // Just the ended writer's copy goes. The parent process still runs, and the third name carries
  // no process id, so both stay.
  ASSERT_TRUE(atomic_write_0644(target, "{\"cursor\": 2}"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{".drive-state.json", live, ".drive-state.json.tmp"}));
  EXPECT_EQ(slurp(target), "{\"cursor\": 2}");
}

// ---- verification ----

TEST(VerifyContents, ComparesEveryByte) {
  TempDir dir;
  const fs::path p = dir / "f";
  // The length is given because a string built from the bare literal would stop at the zero byte
  // after "ab".
  spit(p, std::string("ab\0c", 4));
  EXPECT_TRUE(verify_contents(p, std::string("ab\0c", 4)));
  // Too short, the same length with another last byte, and one byte too long. The first would
  // match if the comparison ended at the zero byte.
  for (std::string other : {std::string("ab"), std::string("ab\0d", 4), std::string("ab\0cd", 5)}) {
    auto r = verify_contents(p, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), p.string() + ": contents did not match the requested write");
    EXPECT_EQ(r.error().code(), other_error());
  }
  auto missing = verify_contents(dir / "missing", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(FileReceipt, CarriesThePathAndTheDigestOfTheBytes) {
  TempDir dir;
  const fs::path p = dir / "hooks.json";
  spit(p, "abc");
  auto receipt = FileReceipt::verify(p, "abc");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->path, p);
  // The well-known SHA-256 test value for the three bytes "abc".
  EXPECT_EQ(receipt->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(receipt->debug(), "FileReceipt { path: \"" + p.string() +
                                  "\", sha256: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\" }");
  // Bytes that do not match give no receipt at all, so holding one means that the file was read
  // back and compared.
  EXPECT_FALSE(FileReceipt::verify(p, "abd"));
}

TEST(VerifyDirectoryWrite, LeavesNothingBehind) {
  TempDir dir;
  spit(dir / "existing", "x");
  // Whatever the check puts into the folder to try it out must be gone again when it returns.
  auto r = verify_directory_write(dir.path());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"existing"});
}

TEST(VerifyDirectoryWrite, UnusableFolderFailsWithTheOsError) {
  TempDir dir;
  auto missing = verify_directory_write(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  spit(dir / "file", "x");
  auto file = verify_directory_write(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(std::errc::not_a_directory));
}

// ---- small helpers ----

TEST(TempPathFor, SiblingNamedAfterTheTarget) {
  // The name ends in the process id and a number, so the patterns fix the first and leave the
  // second open. "/var/state/bin/" gives a sibling of "bin" and not an entry inside it, and "/"
  // has no name of its own, so only the suffix remains.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path in;
    std::string pattern;
  } cases[] = {
      {"/var/state/state.json", "/var/state/state\\.json\\.tmp\\." + pid + "\\.[0-9]+"},
      {"state.json", "state\\.json\\.tmp\\." + pid + "\\.[0-9]+"},
      {"/var/state/bin/", "/var/state/bin\\.tmp\\." + pid + "\\.[0-9]+"},
      {"/", "\\.tmp\\." + pid + "\\.[0-9]+"},
  };
  for (const auto& c : cases) {
    const std::string got = temp_path_for(c.in).string();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << c.in << " -> " << got;
  }
}

TEST(ReadOptional, MissingEmptyTextAndErrors) {
  TempDir dir;
  // A missing file is a success without a value; the outer result is reserved for real errors.
  auto missing = read_optional(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  spit(dir / "empty", "");
  auto empty = read_optional(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value_or("absent"), "");

  spit(dir / "text", "grüße\n");
  EXPECT_EQ(read_optional(dir / "text")->value_or(""), "grüße\n");

  // Only valid UTF-8 is accepted. The first two are a byte that never occurs in it and a two-byte
  // sequence cut off after its first byte.
  for (std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
    spit(dir / "bad", bad);
    auto r = read_optional(dir / "bad");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::illegal_byte_sequence)) << r.error().message();
  }

  auto folder = read_optional(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(std::errc::is_a_directory));
}

TEST(OpenAppend0600, CreatesPrivateNarrowsWiderAndAppends) {
  TempDir dir;
  // With no umask bits set, the 0600 below can only come from the call itself.
  ScopedUmask mask(0);
  const fs::path p = dir / "activity.jsonl";
  {
    auto f = open_append_0600(p);
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(mode_of(p), 0600);
    ASSERT_TRUE(f->write_all("one\n"));
  }
  // Widened from outside, so the second open has to narrow a file it did not create.
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  {
    auto f = open_append_0600(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(mode_of(p), 0600);
    ASSERT_TRUE(f->write_all("two\n"));
    EXPECT_TRUE(f->close());
    EXPECT_FALSE(f->is_open());
  }
  EXPECT_EQ(slurp(p), "one\ntwo\n");
  EXPECT_FALSE(open_append_0600(dir / "no/such/folder/file"));
}

TEST(ExpandTilde, OnlyALeadingTildeSlashIsExpanded) {
  ScopedEnv home("HOME", "/home/ada");
  // The tilde counts only as the first character with a slash right after it: "~" alone and
  // "~ada/pat.txt" stay as they are, and "~/" keeps its slash.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~/notes/pat.txt", "/home/ada/notes/pat.txt"},
      {"~/", "/home/ada/"},
      {"~", "~"},
      {"~ada/pat.txt", "~ada/pat.txt"},
      {"/etc/~/x", "/etc/~/x"},
      {"rel/path", "rel/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
}

TEST(ExpandTilde, InvalidUtf8InTheHomeFolderIsReplaced) {
  // The literal is split because "ada" consists of hex digits and would otherwise be read as part
  // of the \xff escape.
  ScopedEnv home("HOME",
                 "/home/\xff"
                 "ada");
  // The single invalid byte becomes the three bytes of U+FFFD, the replacement character, and the
  // rest of the folder name is kept.
  EXPECT_EQ(expand_tilde("~/x"),
            "/home/\xEF\xBF\xBD"
            "ada/x");
}

TEST(ExpandTilde, UnchangedWithoutHomeAndWithoutAUserEntry) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without an entry";
  uid_t nobody = 2147480000;
  while (::getpwuid(nobody) != nullptr) ++nobody;
  // Giving up root cannot be undone, so it happens in a child.
  int rc = in_child([&] {
    // The group goes first: once the user id has changed, the process may no longer change its
    // group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    auto env = *environment::current();
    // Without a home in the environment and without a user entry, neither source can name a
    // folder. That is checked first, so exit code 1 means that a home was still found and 2 that
    // the path was changed.
    env.home.reset();
    environment::install(std::move(env));
    if (basedirs::home_dir().has_value()) return 1;
    return expand_tilde("~/x") == "~/x" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST(IoContext, PrefixesTheTextAndKeepsTheKind) {
  IoError inner = IoError::from_errno(ENOENT);
  IoError wrapped = io_context("read /x/config.toml", inner);
  // The context changes only the text; callers can still branch on the kind of error, even after
  // several layers.
  EXPECT_TRUE(wrapped.is_not_found());
  EXPECT_EQ(wrapped.message(), "read /x/config.toml: " + inner.message());
  IoError twice = io_context("load", wrapped);
  EXPECT_EQ(twice.message(), "load: read /x/config.toml: " + inner.message());
  EXPECT_TRUE(twice.is_not_found());

  IoError from_code = io_context("parse", std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(from_code.is(std::errc::permission_denied));
  EXPECT_TRUE(from_code.message().starts_with("parse: "));
}

// remove_verified names its path; a caller that names it too does not repeat it.
TEST(IoContext, AContextTheErrorAlreadyBeginsWithIsNotRepeated) {
  TempDir dir;
  const auto folder = dir / "a-folder";
  // The removal has to fail here to yield an error whose message already names the path.
  std::filesystem::create_directories(folder / "inside");
  auto gone = remove::remove_verified(folder);
  ASSERT_FALSE(gone);
  const std::string context = "remove " + folder.string();
  EXPECT_TRUE(gone.error().message().starts_with(context + ": ")) << gone.error().message();
  EXPECT_EQ(io_context(context, gone.error()).message(), gone.error().message());
  EXPECT_EQ(with_context(context, gone.error()), gone.error().message());
  // This context begins with the same path but goes on with "/inside", so the message does not
  // start with it and it is put in front. The comparison takes the whole context, not just a
  // shared beginning.
  EXPECT_EQ(with_context("remove " + folder.string() + "/inside", gone.error()),
            "remove " + folder.string() + "/inside: " + gone.error().message());
}

}  // namespace
}  // namespace veltranquist_bridge::fsutil
