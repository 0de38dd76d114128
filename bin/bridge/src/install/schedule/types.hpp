#pragma once
// The launch agents' vocabulary: the systems a job definition is written for,
// the records of a registration, a written template and a removal, the
// memoised agent status, and the scheduler's errors.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install::schedule {

using Path = std::filesystem::path;

enum class Os { MacOs, Windows, Linux };

// "macos", "darwin", "mac", "windows", "win", "linux" in any ASCII case.
std::optional<Os> parse_os(std::string_view word);
// "macOS", "Windows", "Linux".
std::string_view os_name(Os os);
// "MacOs", "Windows", "Linux", as records' debug forms show it.
std::string_view debug(Os os);

enum class ScheduleStatus { Installed, NotInstalled, Unknown };
// "installed", "not-installed", "unknown".
std::string_view as_str(ScheduleStatus status);

struct ScheduleApplied {
  Os os = Os::MacOs;
  std::string label;
  Path path;
  std::vector<std::string> lines;
  bool operator==(const ScheduleApplied&) const = default;
};

struct ScheduleEmit {
  Os os = Os::MacOs;
  Path path;
  std::string install_hint;
  bool operator==(const ScheduleEmit&) const = default;
};

// What the schedule step of an install produced.
using ScheduleDisplay = std::variant<ScheduleApplied, ScheduleEmit>;
// ScheduleApplied { os: MacOs, label: "...", path: "...", lines: [...] } and the like.
std::string debug(const ScheduleDisplay& display);

struct ScheduleRemoval {
  enum class Outcome { Removed, NotInstalled };
  Outcome outcome = Outcome::NotInstalled;
  std::string label;
  bool operator==(const ScheduleRemoval&) const = default;
};

// The two agents' observed states, for the life of the process: empty until
// first asked, then changed only by this process's own registrations and
// removals.
class StatusCache {
 public:
  enum class Agent { Login, Sync };

  std::optional<ScheduleStatus> get(Agent agent) const;
  void set(Agent agent, ScheduleStatus status);

 private:
  struct Slot {
    mutable std::shared_mutex mutex;
    std::optional<ScheduleStatus> status;
  };
  Slot& slot(Agent agent) { return agent == Agent::Login ? login_ : sync_; }
  const Slot& slot(Agent agent) const { return agent == Agent::Login ? login_ : sync_; }
  Slot login_;
  Slot sync_;
};

class SchedulerError : public NamedCases<SchedulerError> {
 public:
  struct Spawn {
    std::string command;
    fsutil::IoError source;
  };
  struct Exited {
    std::string command;
    std::string stderr_text;
    int code = -1;  // -1 when a signal ended it
  };
  struct Read {
    Path path;
    fsutil::IoError source;
  };
  using Cause = std::variant<Spawn, Exited, Read>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> SchedulerError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "{command}: {error}", "{command} exited with {code}[: {stderr}]", "read {path}: {error}".
  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<SchedulerError>;
  Cause cause_;
};

class ScheduleRemovalError : public NamedCases<ScheduleRemovalError> {
 public:
  struct NoHome {};
  struct Command {
    SchedulerError error;
  };
  struct Remove {
    Path path;
    fsutil::IoError source;
  };
  using Cause = std::variant<NoHome, Command, Remove>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ScheduleRemovalError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "cannot resolve the user's home directory", the scheduler's text, "remove {path}: {error}".
  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ScheduleRemovalError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::install::schedule
