#pragma once
// Changes that need administrator rights are short /bin/sh scripts handed to
// one operation, `run_privileged`. The operation is a seam: the platform's
// prompt (sudo at a terminal; otherwise the administrator dialog on macOS and
// pkexec on Linux, see elevation/polkit.hpp; run through the system tool
// runner) by default, a scripted stand-in in tests. A missing tool is a
// command that could not be started.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install::elevation {

class ElevationError : public NamedCases<ElevationError> {
 public:
  struct UserCancelled {};
  struct CommandFailed {
    std::optional<int> status;  // none when a signal ended the command
    std::string stderr_text;
  };
  struct Spawn {
    fsutil::IoError error;
  };
  using Cause = std::variant<UserCancelled, CommandFailed, Spawn>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ElevationError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "user cancelled the administrator authorization prompt",
  // "privileged command failed (exit Some(3)): {stderr}",
  // "failed to spawn privileged command: {}".
  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ElevationError>;
  Cause cause_;
};

// One /bin/sh word: single-quoted, each "'" written as '\''.
std::string shell_quote(std::string_view text);
// For an AppleScript string literal.
std::string applescript_escape(std::string_view text);

// "set -e", then "/bin/rm -f {remove}" and "/usr/bin/install -m 0644 {src} {dst}"
// as given, every path quoted.
std::string clear_policy_script(const std::optional<std::filesystem::path>& remove,
                                const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& install);

using PrivilegedRunner =
    std::function<std::expected<void, ElevationError>(std::string_view script, std::string_view prompt)>;

// Runs `script` with administrator rights; `prompt` is the sentence of the
// password dialog.
[[nodiscard]] std::expected<void, ElevationError> run_privileged(std::string_view script, std::string_view prompt);

// The platform's way of asking, with its tools: `terminal` says whether standard
// input is one (then sudo, else the administrator dialog, whose Cancel is the
// only cancellation recognised).
[[nodiscard]] std::expected<void, ElevationError> ask_with_tools(config::store::tools::ToolRunner& tools, bool terminal,
                                                                 std::string_view script, std::string_view prompt);

// A fresh private folder below the system's temporary folder where a
// privileged script's source files are staged; removed with its files when dropped.
class StagingDir {
 public:
  // "{temp}/{prefix}-XXXXXX"
  [[nodiscard]] static fsutil::IoResult<StagingDir> make(std::string_view prefix);
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Replaces the runner for the scope (tests); restores the previous one when dropped.
class ScopedPrivilegedRunner {
 public:
  explicit ScopedPrivilegedRunner(PrivilegedRunner runner);
  ~ScopedPrivilegedRunner();
  ScopedPrivilegedRunner(const ScopedPrivilegedRunner&) = delete;
  ScopedPrivilegedRunner& operator=(const ScopedPrivilegedRunner&) = delete;

 private:
  PrivilegedRunner previous_;
};

}  // namespace veltranquist_bridge::install::elevation
