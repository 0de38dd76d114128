#pragma once
// Changes made by the program itself with administrator rights. The parent
// writes the steps it wants into a request, runs the program elevated on it
// (through `run_privileged`), and the elevated program carries out each step,
// checks it and reports what it verified, with the job's identity and a start
// and a completion marker. The parent accepts only a complete report of its own
// job and then checks every step again itself: a change that did not land is
// never taken as done.
//
// The request lies in a folder of the user's, so the elevated side trusts it
// for nothing it can be made to do harm with: it takes only targets of its own
// fixed list, reads a source only as a regular file of the invoking user's in a
// folder closed to others, without following a link, and writes it only when
// its SHA-256 is the one its own command line names.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::install::elevation {

// The version of the request and of the report.
inline constexpr std::uint32_t kProtocolVersion = 2;

// One step an elevated process finished and checked.
struct CompletedStep {
  std::string operation;
  std::string target;
  std::string verified;  // the evidence of the check
  friend bool operator==(const CompletedStep&, const CompletedStep&) = default;
};
VQ_JSON_RECORD(CompletedStep, req("operation", &CompletedStep::operation), req("target", &CompletedStep::target),
               req("verified", &CompletedStep::verified))

// `[CompletedStep { operation: "install", target: "/etc/x", verified: "sha256 ..." }]`
std::string debug(const std::vector<CompletedStep>& steps);

class ProtocolError : public NamedCases<ProtocolError> {
 public:
  struct Version {
    std::uint32_t actual = 0;
  };
  struct JobMismatch {};
  struct Incomplete {};
  struct Exit {
    std::uint32_t status = 0;
  };
  struct MissingSteps {};
  struct Failed {
    std::vector<CompletedStep> steps;
    std::string error;
  };
  using Cause = std::variant<Version, JobMismatch, Incomplete, Exit, MissingSteps, Failed>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProtocolError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<ProtocolError>;
  Cause cause_;
};

// A failed administrator-rights change as an agent-profile operation reports it.
class ElevationFailure : public NamedCases<ElevationFailure> {
 public:
  struct Protocol {
    ProtocolError error;
  };
  struct Unverified {
    std::string what;  // shown after "the elevated change did not land: "
  };
  struct Privileged {
    ElevationError error;
  };
  using Cause = std::variant<Protocol, Unverified, Privileged>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ElevationFailure(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The I/O error of a command that could not be started; none otherwise.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ElevationFailure>;
  Cause cause_;
};

// What the parent asks for. "install": `source`'s bytes become `target`, mode
// 0644, its folder created; "remove": `target` is gone afterwards.
struct RequestedStep {
  std::string operation;
  std::string target;
  std::optional<std::string> source;
  friend bool operator==(const RequestedStep&, const RequestedStep&) = default;
};
VQ_JSON_RECORD(RequestedStep, req("operation", &RequestedStep::operation), req("target", &RequestedStep::target),
               opt("source", &RequestedStep::source))

inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kRemove = "remove";

RequestedStep install_step(const std::filesystem::path& source, const std::filesystem::path& target);
RequestedStep remove_step(const std::filesystem::path& target);

struct ElevatedRequest {
  std::uint32_t protocol = kProtocolVersion;
  std::string job;
  std::vector<RequestedStep> steps;
};
VQ_JSON_RECORD(ElevatedRequest, req("protocol", &ElevatedRequest::protocol), req("job", &ElevatedRequest::job),
               req("steps", &ElevatedRequest::steps))

enum class ReportState { Started, Completed, Failed };
VQ_JSON_ENUM(ReportState, P{ReportState::Started, "started"}, P{ReportState::Completed, "completed"},
             P{ReportState::Failed, "failed"})

// What the elevated process writes: first with `Started` before it changes
// anything, then once more with `Completed` or `Failed`.
struct ElevatedReport {
  std::uint32_t protocol = kProtocolVersion;
  std::string job;
  ReportState state = ReportState::Started;
  std::vector<CompletedStep> steps;
  std::optional<std::string> error;
};
VQ_JSON_RECORD(ElevatedReport, req("protocol", &ElevatedReport::protocol), req("job", &ElevatedReport::job),
               req("state", &ElevatedReport::state), def("steps", &ElevatedReport::steps),
               opt("error", &ElevatedReport::error))

// The verified steps of `job`, from how the privileged run ended and the report
// it left (none when it left none); every requested step must be among them.
[[nodiscard]] std::expected<std::vector<CompletedStep>, ElevationFailure> accept_report(
    const std::expected<void, ElevationError>& run, const std::optional<std::string>& report, std::string_view job,
    std::span<const RequestedStep> requested);

// The parent's own check of the steps: an installed file holds its source's
// bytes, a removed one is gone.
[[nodiscard]] std::expected<void, ElevationFailure> confirm_landed(std::span<const RequestedStep> requested);

// Runs this program elevated on `steps` and answers the steps it verified,
// each checked again here. `prompt` is the administrator dialog's sentence.
[[nodiscard]] std::expected<std::vector<CompletedStep>, ElevationFailure> run_elevated_steps(
    std::vector<RequestedStep> steps, std::string_view prompt);

// The files the program installs and removes with administrator rights, as
// system paths; the elevated side takes no other target.
inline constexpr std::string_view kCodexManagedConfig = "/etc/codex/managed_config.toml";
inline constexpr std::array<std::string_view, 1> kElevatedTargets{kCodexManagedConfig};

// The elevated command line's account of `steps`, one word: per step
// "install:{sha256 of the source}" or "remove", joined by ",".
[[nodiscard]] fsutil::IoResult<std::string> expected_steps(std::span<const RequestedStep> steps);

// What the elevated side takes from outside the request.
struct ElevatedSide {
  SystemRoot root;  // the targets are found below it
  // The user it works for (PKEXEC_UID or SUDO_UID); none: the request folder's owner.
  std::optional<unsigned> invoking_uid;
};

// The elevated side: carries out the request at `request`, step by step as
// `expected` (from `expected_steps`) says, and writes the report to `report`
// beside it. Answers the process's exit status.
int carry_out_request(const std::filesystem::path& request, const std::filesystem::path& report,
                      std::string_view expected, const ElevatedSide& side);

// The word the program answers to when it runs elevated.
inline constexpr std::string_view kElevatedCommand = "__elevated-install";

}  // namespace veltranquist_bridge::install::elevation
