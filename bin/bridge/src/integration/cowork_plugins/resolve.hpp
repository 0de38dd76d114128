#pragma once
// Which Cowork session of Claude Desktop receives the organisation's plugins and
// artifacts. Several organisations can have sessions on one computer, and
// writing into the wrong one hands one organisation's content to another, so
// the rules never guess: a pinned folder is used or refused, and several
// equally good sessions are an error the user resolves by choosing one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

// The folder inside a session that makes it usable.
inline constexpr std::string_view kPluginsSubdir = "cowork_plugins";
// The session of the user's own (non-organisation) account.
inline constexpr std::string_view kPersonalSession = "00000000-0000-4000-8000-000000000001";

}  // namespace veltranquist_bridge::integration::cowork_plugins

namespace veltranquist_bridge::integration::cowork_plugins::resolve {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;

struct Target {
  Path session_dir;
  Path plugins_dir;  // session_dir / "cowork_plugins"

  static Target of(Path session_dir);
  bool operator==(const Target&) const = default;
};

enum class TargetSource : std::uint8_t { Configured, GatewayOrganisation, PersonalSession, SoleCandidate };
// "pinned", "gateway", "personal", "only-session"
std::string_view as_str(TargetSource source);

struct Resolved {
  Target target;
  TargetSource source;
  bool operator==(const Resolved&) const = default;
};

// One folder two levels below the sessions root.
struct Candidate {
  Clock::time_point modified;  // the epoch when it cannot be read
  Path path;

  bool usable() const;
};

class ResolveTargetError : public NamedCases<ResolveTargetError> {
 public:
  struct Config {
    config::ConfigReadError error;
  };
  struct ConfiguredUnusable {
    Path path;
    std::string subdir;
  };
  struct Enumerate {
    Path path;
    fsutil::IoError source;
  };
  struct Ambiguous {
    std::vector<Path> candidates;
  };
  using Cause = std::variant<Config, ConfiguredUnusable, Enumerate, Ambiguous>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ResolveTargetError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The configuration error's or the listing's own text; the others have none.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ResolveTargetError>;
  Cause cause_;
};

template <class T>
using Result = std::expected<T, ResolveTargetError>;

// Reads the configuration, the session folders and the cached bridge profile;
// writes nothing. None: no Cowork session to write into.
[[nodiscard]] Result<std::optional<Resolved>> resolve_target_with_source();
[[nodiscard]] Result<std::optional<Target>> resolve_target();

// In the file system's order; none when the sessions root is unknown or missing.
[[nodiscard]] Result<std::optional<std::vector<Candidate>>> enumerate_candidates();
[[nodiscard]] Result<std::optional<std::vector<Candidate>>> enumerate_candidates_in(const Path& root);

// The rule chain: a configured folder (trimmed, "~/" expanded) is used or
// refused; else a unique organisation match; else `pick_target`.
[[nodiscard]] Result<std::optional<Resolved>> choose_target(const std::optional<std::string>& configured,
                                                            const std::optional<std::string>& org_id,
                                                            const std::vector<Candidate>& candidates);
// The personal session, else the only usable candidate; several are ambiguous.
[[nodiscard]] Result<std::optional<Resolved>> pick_target(const std::vector<Candidate>& candidates);

// The only usable candidate whose folder name names the organisation.
std::optional<Candidate> match_org(const std::vector<Candidate>& candidates, std::string_view org_id);
// Without "-" and lower-cased, one is a prefix of the other over at least 8 bytes.
bool dir_names_org(std::string_view dir_name, std::string_view org_id);

}  // namespace veltranquist_bridge::integration::cowork_plugins::resolve
