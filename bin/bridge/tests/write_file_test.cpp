// The locked configuration edit on real files in a temporary folder.
#include <veltranquist_bridge/config/write_file.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace cw = veltranquist_bridge::config::write;
using cw::ConfigWriteError;

// Owns a fresh folder for one test and deletes it with its contents when the test ends, including
// after a failed ASSERT, which returns early.
class TempDir {
 public:
  TempDir() {
    // The process id and two random numbers keep parallel test runs out of each other's folders.
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("vq-config-write-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, so a read or an edit that follows sees the full text.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The returned edit owns its path and value, because it runs later, inside edit_file, when the
// caller's temporaries may be gone.
cw::Edit set_text(cw::KeyPath path, std::string value) {
  return [path = std::move(path), value = std::move(value)](cw::Document& doc) { return cw::set(doc, path, value); };
}

// The extension is replaced, not extended: config.json locks config.toml.lock, the same lock that
// config.toml in that folder would use.
TEST(ConfigEditFile, LockPathReplacesTheExtension) {
  EXPECT_EQ(cw::lock_path("/c/quenvar-bridge.toml"), fs::path("/c/quenvar-bridge.toml.lock"));
  EXPECT_EQ(cw::lock_path("/c/settings"), fs::path("/c/settings.toml.lock"));
  EXPECT_EQ(cw::lock_path("/c/config.json"), fs::path("/c/config.toml.lock"));
}

TEST(ConfigEditFile, CreatesFolderAndFileWithPrivateModes) {
  TempDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "quenvar-bridge.toml";
  ASSERT_TRUE(cw::edit_file(file, set_text({"gateway_url"}, "https://gw")).has_value());
  // A missing file is edited as an empty document, so the new key is its entire content.
  EXPECT_EQ(slurp(file), "gateway_url = \"https://gw\"\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // The lock file stays, empty, beside the configuration.
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "quenvar-bridge.toml.lock"));
  EXPECT_EQ(fs::file_size(tmp.path() / "a" / "b" / "quenvar-bridge.toml.lock"), 0u);
}

TEST(ConfigEditFile, KeepsCommentsAndMakesTheFilePrivate) {
  TempDir tmp;
  fs::path file = tmp.path() / "quenvar-bridge.toml";
  spit(file, "# mine\n[cowork]\n# pinned\nsession_org_dir = \"/old\"  # chosen\nother = 1\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(cw::edit_file(file, set_text({"cowork", "session_org_dir"}, "/new")).has_value());
  EXPECT_EQ(slurp(file), "# mine\n[cowork]\n# pinned\nsession_org_dir = \"/new\"  # chosen\nother = 1\n");
  // The file was set to 0644 above, so this shows that an edit also tightens a file that already
  // existed.
  EXPECT_EQ(mode_of(file), 0600u);
}

// Covers a file that does not parse, an edit that returns an error, and a file changed while the
// edit runs. Messages are compared in full, so their wording is part of what is tested.
TEST(ConfigEditFile, RefusalsLeaveTheFileAlone) {
  TempDir tmp;
  fs::path file = tmp.path() / "settings";
  struct Case {
    std::string text;
    cw::Edit edit;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a = 1\na = 2\n", set_text({"b"}, "x"),
       (file.string() + " is not valid TOML: TOML parse error at line 2, column 1: duplicate key `a`")},
      {"session = { enabled = false }\n",
       [](cw::Document& d) {
         // session is an inline table here, and set refuses to descend through it.
         return cw::set(d, {"session", "enabled"}, true);
       },
       "config key session.enabled: expected a nonempty path through TOML tables"},
      {"x = 1\n",
       [&](cw::Document& d) -> std::expected<void, ConfigWriteError> {
         // Runs inside the edit callback, after the document was loaded and before the result is
         // written. The lock cannot stop such a writer, so edit_file has to notice the change
         // itself.
         spit(file, "x = 2 # by hand\n");  // a writer that takes no lock
         return cw::set(d, {"x"}, "y");
       },
       "config " + file.string() + " changed during the edit; retry with the current contents"},
  };
  for (Case& c : cases) {
    spit(file, c.text);
    std::string before = slurp(file);
    auto r = cw::edit_file(file, c.edit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // In the concurrent case the callback has replaced the text, so it differs from before and is
    // checked after the loop instead.
    if (!r.error().as<ConfigWriteError::ConcurrentEdit>()) {
      EXPECT_EQ(slurp(file), before);
    }
  }
  // Relies on the concurrent case being last in the table: the hand-written text must survive.
  EXPECT_EQ(slurp(file), "x = 2 # by hand\n");
  EXPECT_TRUE(fs::exists(tmp.path() / "settings.toml.lock"));
}

// Absence counts as a starting state too: a file created meanwhile must not be overwritten.
TEST(ConfigEditFile, AFileThatAppearsDuringTheEditIsAConcurrentEdit) {
  TempDir tmp;
  fs::path file = tmp.path() / "c.toml";
  auto r = cw::edit_file(file, [&](cw::Document& d) -> std::expected<void, ConfigWriteError> {
    spit(file, "mine = true\n");
    return cw::set(d, {"x"}, "y");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as<ConfigWriteError::ConcurrentEdit>(), nullptr);
  EXPECT_EQ(slurp(file), "mine = true\n");
}

TEST(ConfigEditFile, AFolderAtThePathIsARead) {
  TempDir tmp;
  fs::path file = tmp.path() / "c.toml";
  fs::create_directory(file);
  auto r = cw::edit_file(file, set_text({"x"}, "y"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as<ConfigWriteError::Read>(), nullptr) << r.error().message();
}

// Each thread adds its own key to one file. If two edits read the same starting text, the later
// write would drop the earlier key and the final loop would miss it.
TEST(ConfigEditFile, ConcurrentEditorsEachSeeTheOthersResult) {
  TempDir tmp;
  fs::path file = tmp.path() / "c.toml";
  spit(file, "# shared\n");
  constexpr int kEditors = 8;
  // Atomic because several threads may raise it at once; the result is checked after they join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEditors; ++i) {
    threads.emplace_back([&, i] {
      if (!cw::edit_file(file, set_text({"editors", "e" + std::to_string(i)}, "done"))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = cw::Document::parse(slurp(file));
  ASSERT_TRUE(doc.has_value());
  for (int i = 0; i < kEditors; ++i) EXPECT_TRUE(doc->get({"editors", "e" + std::to_string(i)}).has_value()) << i;
  EXPECT_TRUE(slurp(file).starts_with("# shared\n"));
}

// Repeats the check with separate processes, so a lock that only excludes threads of one process
// would not pass.
TEST(ConfigEditFile, ConcurrentProcessesBothLand) {
  TempDir tmp;
  fs::path file = tmp.path() / "c.toml";
  spit(file, "# shared\n");
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, which skips destructors and exit handlers; a normal return
      // would delete the folder the parent and the other children still use.
      bool ok = cw::edit_file(file, set_text({"procs", "p" + std::to_string(i)}, "done")).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Each child must be reaped before the file is parsed, or a late edit could be missed.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto doc = cw::Document::parse(slurp(file));
  ASSERT_TRUE(doc.has_value());
  for (int i = 0; i < kProcesses; ++i) EXPECT_TRUE(doc->get({"procs", "p" + std::to_string(i)}).has_value()) << i;
}

}  // namespace
