#include <veltranquist_bridge/install/elevation/protocol.hpp>

#include <system_error>

#include <sodium.h>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::install::elevation {

using config::cat;
namespace fs = std::filesystem;

namespace {

// Only the version, read before the rest: a report of another version may
// have another shape.
struct VersionOnly {
  std::uint32_t protocol = 0;
};
VQ_JSON_RECORD(VersionOnly, req("protocol", &VersionOnly::protocol))

std::string new_job_id() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return hash::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

bool present(const fs::path& path) {
  // A path that cannot be looked at counts as there.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Carries out one step and checks it: the evidence, or why it failed.
std::expected<CompletedStep, std::string> carry_out(const RequestedStep& step) {
  const fs::path target(step.target);
  if (step.operation == kInstall) {
    if (!step.source) return std::unexpected(cat("install ", step.target, ": no source"));
    auto bytes = fsutil::read_optional_bytes(*step.source);
    if (!bytes) return std::unexpected(cat("read ", *step.source, ": ", bytes.error().message()));
    if (!*bytes) return std::unexpected(cat("read ", *step.source, ": not found"));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(cat("create ", target.parent_path().string(), ": ", ec.message()));
    if (auto w = fsutil::atomic_write_with_mode(target, **bytes, 0644); !w)
      return std::unexpected(cat("write ", step.target, ": ", w.error().message()));
    auto receipt = fsutil::FileReceipt::verify(target, **bytes);
    if (!receipt) return std::unexpected(cat("verify ", step.target, ": ", receipt.error().message()));
    return CompletedStep{step.operation, step.target, cat("sha256 ", receipt->sha256)};
  }
  if (step.operation == kRemove) {
    if (auto gone = fsutil::remove::remove_verified(target); !gone)
      return std::unexpected(cat("remove ", step.target, ": ", gone.error().message()));
    if (present(target)) return std::unexpected(cat("remove ", step.target, ": still there"));
    return CompletedStep{step.operation, step.target, "absent"};
  }
  return std::unexpected(cat("unknown operation ", debug_quoted(step.operation)));
}

}  // namespace

std::string debug(const std::vector<CompletedStep>& steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ", ";
    out += cat("CompletedStep { operation: ", debug_quoted(steps[i].operation),
               ", target: ", debug_quoted(steps[i].target), ", verified: ", debug_quoted(steps[i].verified), " }");
  }
  return out + "]";
}

std::string ProtocolError::message() const {
  struct Visitor {
    std::string operator()(const Version& e) const {
      return cat("elevated result protocol ", e.actual, " is unsupported; expected ", kProtocolVersion);
    }
    std::string operator()(const JobMismatch&) const { return "elevated result belongs to another installation job"; }
    std::string operator()(const Incomplete&) const { return "elevated installation started but did not finish"; }
    std::string operator()(const Exit& e) const {
      return cat("elevated installation exited ", e.status, "; completion cannot be accepted");
    }
    std::string operator()(const MissingSteps&) const {
      return "elevated installation reported completion without all requested steps";
    }
    std::string operator()(const Failed& e) const {
      return cat("elevated installation failed after verified steps ", debug(e.steps), ": ", e.error);
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::string ElevationFailure::message() const {
  struct Visitor {
    std::string operator()(const Protocol& e) const { return e.error.message(); }
    std::string operator()(const Unverified& e) const { return cat("the elevated change did not land: ", e.what); }
    std::string operator()(const Privileged& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ElevationFailure::source_message() const {
  if (auto* e = as<Privileged>(); e && e->error.is<ElevationError::Spawn>()) return e->error.source_message();
  return std::nullopt;
}

RequestedStep install_step(const fs::path& source, const fs::path& target) {
  return {std::string(kInstall), target.string(), source.string()};
}

RequestedStep remove_step(const fs::path& target) { return {std::string(kRemove), target.string(), std::nullopt}; }

std::expected<std::vector<CompletedStep>, ElevationFailure> accept_report(
    const std::expected<void, ElevationError>& run, const std::optional<std::string>& report, std::string_view job,
    std::span<const RequestedStep> requested) {
  using PE = ProtocolError;
  // The prompt was refused, or the program never started: nothing ran.
  if (!run && !run.error().is<ElevationError::CommandFailed>())
    return std::unexpected(ElevationFailure::Privileged{run.error()});
  if (!report) {
    if (!run) return std::unexpected(ElevationFailure::Privileged{run.error()});
    return std::unexpected(ElevationFailure::Unverified{"the elevated installation reported no result"});
  }
  auto version = veltranquist_json::from_str<VersionOnly>(*report);
  if (!version)
    return std::unexpected(
        ElevationFailure::Unverified{cat("unreadable elevated result: ", version.error().message())});
  if (version->protocol != kProtocolVersion)
    return std::unexpected(ElevationFailure::Protocol{PE::Version{version->protocol}});
  auto parsed = veltranquist_json::from_str<ElevatedReport>(*report);
  if (!parsed)
    return std::unexpected(ElevationFailure::Unverified{cat("unreadable elevated result: ", parsed.error().message())});
  if (parsed->job != job) return std::unexpected(ElevationFailure::Protocol{PE::JobMismatch{}});
  switch (parsed->state) {
    case ReportState::Failed:
      return std::unexpected(
          ElevationFailure::Protocol{PE::Failed{std::move(parsed->steps), parsed->error.value_or("")}});
    case ReportState::Started: return std::unexpected(ElevationFailure::Protocol{PE::Incomplete{}});
    case ReportState::Completed: break;
  }
  if (!run) {
    const auto& failed = *run.error().as<ElevationError::CommandFailed>();
    // Ended by a signal: there is no exit status to report.
    if (!failed.status) return std::unexpected(ElevationFailure::Privileged{run.error()});
    return std::unexpected(ElevationFailure::Protocol{PE::Exit{static_cast<std::uint32_t>(*failed.status)}});
  }
  for (const auto& want : requested) {
    bool done = false;
    for (const auto& step : parsed->steps)
      done |= step.operation == want.operation && step.target == want.target && !step.verified.empty();
    if (!done) return std::unexpected(ElevationFailure::Protocol{PE::MissingSteps{}});
  }
  return std::move(parsed->steps);
}

std::expected<void, ElevationFailure> confirm_landed(std::span<const RequestedStep> requested) {
  for (const auto& step : requested) {
    if (step.operation == kRemove) {
      if (present(step.target))
        return std::unexpected(ElevationFailure::Unverified{cat(step.target, " is still there")});
      continue;
    }
    auto wanted =
        step.source ? fsutil::read_optional_bytes(*step.source) : fsutil::IoResult<std::optional<std::string>>{};
    if (!wanted || !*wanted || !fsutil::verify_contents(step.target, **wanted))
      return std::unexpected(ElevationFailure::Unverified{cat(step.target, " does not hold what was staged")});
  }
  return {};
}

std::expected<std::vector<CompletedStep>, ElevationFailure> run_elevated_steps(std::vector<RequestedStep> steps,
                                                                               std::string_view prompt) {
  auto program = sysproc::running_executable();
  if (!program)
    return std::unexpected(ElevationFailure::Privileged{
        ElevationError::Spawn{fsutil::IoError(program.error(), program.error().message())}});
  auto staging = StagingDir::make("veltranquist-elevated");
  if (!staging) return std::unexpected(ElevationFailure::Privileged{ElevationError::Spawn{staging.error()}});
  const fs::path request_file = staging->path() / "request.json";
  const fs::path report_file = staging->path() / "report.json";
  ElevatedRequest request{kProtocolVersion, new_job_id(), std::move(steps)};
  if (auto w = fsutil::atomic_write_0600(request_file, veltranquist_json::to_string_pretty(request)); !w)
    return std::unexpected(ElevationFailure::Privileged{ElevationError::Spawn{w.error()}});
  const std::string script = cat("set -e\n", shell_quote(sysproc::utf8_lossy(program->native())), " ", kElevatedCommand,
                                 " ", shell_quote(request_file.string()), " ", shell_quote(report_file.string()), "\n");
  const auto ran = run_privileged(script, prompt);
  auto report = fsutil::read_optional(report_file);
  if (!report)
    return std::unexpected(ElevationFailure::Unverified{cat(report_file.string(), ": ", report.error().message())});
  auto verified = accept_report(ran, *report, request.job, request.steps);
  if (!verified) return verified;
  if (auto landed = confirm_landed(request.steps); !landed) return std::unexpected(std::move(landed.error()));
  return verified;
}

int carry_out_request(const fs::path& request_file, const fs::path& report_file) {
  auto text = fsutil::read_optional(request_file);
  if (!text || !*text) {
    stdio::diag(cat("cannot read the elevated request ", request_file.string(), ": ",
                    text ? std::string("not found") : text.error().message()));
    return 2;
  }
  auto request = veltranquist_json::from_str<ElevatedRequest>(**text);
  if (!request) {
    stdio::diag(cat("cannot read the elevated request ", request_file.string(), ": ", request.error().message()));
    return 2;
  }
  ElevatedReport report{kProtocolVersion, request->job, ReportState::Started, {}, std::nullopt};
  const auto write = [&] {
    return fsutil::atomic_write_0644(report_file, veltranquist_json::to_string_pretty(report));
  };
  const auto fail = [&](std::string error) {
    report.state = ReportState::Failed;
    report.error = std::move(error);
    stdio::diag(*report.error);
    (void)write();
    return 1;
  };
  if (request->protocol != kProtocolVersion)
    return fail(cat("elevated request protocol ", request->protocol, " is unsupported; expected ", kProtocolVersion));
  if (auto w = write(); !w) {
    stdio::diag(cat("cannot write the elevated result ", report_file.string(), ": ", w.error().message()));
    return 2;
  }
  for (const auto& step : request->steps) {
    auto done = carry_out(step);
    if (!done) return fail(std::move(done.error()));
    report.steps.push_back(std::move(*done));
  }
  report.state = ReportState::Completed;
  if (auto w = write(); !w) {
    stdio::diag(cat("cannot write the elevated result ", report_file.string(), ": ", w.error().message()));
    return 2;
  }
  return 0;
}

}  // namespace veltranquist_bridge::install::elevation
