/*
 * Declares the failures as variants: a case is a struct with whatever its text needs, and the
 * class around the variant turns it into text with `message()` and `source_message()`. `install`
 * appends an `InstallStep` after each step that succeeds and, when one fails, puts the list and
 * the failure into an `InstallError::Partial`. The steps carry their results, down to the
 * `MdmDisplay` of the policy step, so that `debug` can print them.
 */
#pragma once
// What `install` and `uninstall` fail with, and the record of each install
// step that finished (a failure after the first steps lists them, so an
// administrator sees what already changed).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/error_fwd.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_bridge/last_sync/error.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install {

using Path = std::filesystem::path;
using schedule::Os;

// What the policy step produced.
namespace mdm_display {
// Text only: nothing was applied, so `os` may be another system than the one the program runs on.
struct Snippet {
  Os os = Os::MacOs;
  std::string snippet;
  bool operator==(const Snippet&) const = default;
};
struct Applied {
  Os os = Os::MacOs;
  mdm::MdmApplication report;
  bool operator==(const Applied&) const = default;
};
struct MobileconfigPrepared {
  std::vector<std::string> lines;
  bool operator==(const MobileconfigPrepared&) const = default;
};
}  // namespace mdm_display
using MdmDisplay = std::variant<mdm_display::Snippet, mdm_display::Applied, mdm_display::MobileconfigPrepared>;
std::string debug(const MdmDisplay& display);

namespace step {
struct Directory {
  Path path;  // the org-plugins folder
};
struct Sentinel {
  Path path;  // "version.json"
};
// Recorded only when a gateway was given; a run without one leaves no entry. The same holds for
// `TrustConfigured` and the public key.
struct GatewayConfigured {};
struct TrustConfigured {};
struct Policy {
  MdmDisplay outcome;
};
struct Schedule {
  schedule::ScheduleDisplay outcome;
};
}  // namespace step
using InstallStep = std::variant<step::Directory, step::Sentinel, step::GatewayConfigured, step::TrustConfigured,
                                 step::Policy, step::Schedule>;
// Directory("/x"), Sentinel("/y"), GatewayConfigured, Policy { outcome: Snippet { ... } }, ...
std::string debug(const InstallStep& step);
// [Directory("/x"), Sentinel("/y")]
std::string debug(const std::vector<InstallStep>& steps);

class ManagedProfileRemoveError : public NamedCases<ManagedProfileRemoveError> {
 public:
  struct Io {
    fsutil::IoError error;
  };
  struct Mdm {
    mdm::MdmError error;
  };
  using Cause = std::variant<Io, Mdm>;

  // Implicit, so a function can return `std::unexpected(Io{...})` where this error is expected;
  // the constraint lets in only what can build a `Cause`.
  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ManagedProfileRemoveError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ManagedProfileRemoveError>;
  Cause cause_;
};

class InstallError : public NamedCases<InstallError> {
 public:
  struct Partial {
    // In the order the steps finished; empty when the first one failed.
    std::vector<InstallStep> completed;
    // A pointer, because `InstallError` is still incomplete inside its own definition, and a
    // shared one, so that the error stays copyable. It may be null, so test it before reading.
    std::shared_ptr<const InstallError> source;
  };
  struct Config {
    config::write::ConfigWriteError error;
  };
  struct ConfigRead {
    config::ConfigReadError error;
  };
  struct Trust {
    config::trust::TrustError error;
  };
  struct BinaryPath {
    fsutil::IoError error;
  };
  struct OrgPluginsUnresolvable {};
  struct Bootstrap {
    fsutil::IoError error;
  };
  struct SystemOrgPluginsDenied {
    Path path;
    // What the suggested `sudo` command runs: the binary's path, or the brand's slug when that
    // path is empty.
    std::string bin;
    fsutil::IoError source;
  };
  struct CleanLocalState {
    auth::setup::SetupError error;
  };
  struct MetadataUnresolvable {};
  struct Enumerate {
    Path path;
    fsutil::IoError source;
  };
  struct Remove {
    Path path;
    fsutil::IoError source;
  };
  struct LastSync {
    last_sync::ReplayStateError error;
  };
  struct MdmRemove {
    mdm::MdmError error;
  };
  struct ManagedProfileRemove {
    ManagedProfileRemoveError error;
  };
  struct CredentialPurge {
    auth::setup::SetupError error;
  };
  // `install` also uses this when the metadata folder cannot be made or the written file cannot be
  // handed to the sudo user, so the write itself need not have failed.
  struct Sentinel {
    fsutil::IoError error;
  };
  struct MdmApply {
    mdm::MdmError error;
  };
  struct MobileconfigApply {
    mdm::MdmError error;
  };
  struct MobileconfigUnsupported {};
  struct ScheduleApply {
    // Not owned: the text must outlive the error and its copies, as a string literal does.
    std::string_view reason;
  };
  struct ScheduleRemove {
    schedule::ScheduleRemovalError error;
  };
  struct ScheduleCommand {
    schedule::SchedulerError error;
  };
  struct ScheduleActivation {
    std::vector<Path> units;
    std::string reason;
  };
  struct ScheduleOsMismatch {};
  struct Schedule {
    std::string path;
    fsutil::IoError source;
  };
  using Cause = std::variant<Partial, Config, ConfigRead, Trust, BinaryPath, OrgPluginsUnresolvable, Bootstrap,
                             SystemOrgPluginsDenied, CleanLocalState, MetadataUnresolvable, Enumerate, Remove, LastSync,
                             MdmRemove, ManagedProfileRemove, CredentialPurge, Sentinel, MdmApply, MobileconfigApply,
                             MobileconfigUnsupported, ScheduleApply, ScheduleRemove, ScheduleCommand,
                             ScheduleActivation, ScheduleOsMismatch, Schedule>;

  // The `is_same_v` test keeps this from competing with the copy constructor: for a non-const
  // `InstallError` lvalue, a forwarding constructor would match better than `const InstallError&`.
  // It stands first, so the second test is not evaluated for the class itself.
  template <class Case>
  requires(!std::is_same_v<std::remove_cvref_t<Case>, InstallError> && std::is_constructible_v<Cause, Case&&>)
      InstallError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // Out of line: the cause has 26 cases, and every file that passes one on or
  // drops one would build their copies, moves and destruction again.
  InstallError(const InstallError&);
  // `noexcept` matters to `std::expected`, whose assignment needs the value or the error type to
  // move without throwing.
  InstallError(InstallError&&) noexcept;
  InstallError& operator=(const InstallError&);
  InstallError& operator=(InstallError&&) noexcept;
  ~InstallError();

  std::string message() const;
  // The underlying error's text, for error chains; none where the case has none.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<InstallError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::install
