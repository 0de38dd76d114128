/*
 * Has file changes made by an elevated run of this program and accepts them on evidence.
 * run_elevated_steps writes a request into a staging folder, puts the expected steps and digests
 * on the command line and starts the program through run_privileged. The elevated side,
 * carry_out_request, checks each step against the command line, carries it out and writes a report
 * beside the request. Back in the first process, accept_report judges exit status and report
 * together, and confirm_landed then looks at the targets themselves. A random job id ties the
 * report to its request.
 */
#include <veltranquist_bridge/install/elevation/protocol.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <sodium.h>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/beneath.hpp>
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
  // Sixteen random bytes make an id that two runs will not share in practice, so accept_report can
  // tell this run's report from another's.
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return hash::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

bool present(const fs::path& path) {
  // A path that cannot be looked at counts as there.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present too; on an error
  // the type is none, which differs from not_found.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// What the command line says of one step.
struct Expected {
  std::string operation;
  std::optional<std::string> sha256;  // install
};

// Reads the word expected_steps builds: items joined by commas, in the order of the request's
// steps. An install item is the operation, a colon and 64 characters of digest. Just the digest's
// length is checked here; a wrong character shows later as a mismatch with the file. An empty word
// means no steps.
std::expected<std::vector<Expected>, std::string> parse_expected(std::string_view word) {
  std::vector<Expected> out;
  if (word.empty()) return out;
  for (;;) {
    const auto comma = word.find(',');
    const std::string_view item = word.substr(0, comma);
    if (item == kRemove) {
      out.push_back({std::string(kRemove), std::nullopt});
    } else if (item.starts_with(kInstall) && item.size() == kInstall.size() + 1 + 64 && item[kInstall.size()] == ':') {
      out.push_back({std::string(kInstall), std::string(item.substr(kInstall.size() + 1))});
    } else {
      return std::unexpected(cat("unreadable expected step ", debug_quoted(std::string(item))));
    }
    // At the last item find gave npos and substr took the whole rest. A trailing comma leaves one
    // more, empty item, which is refused above.
    if (comma == std::string_view::npos) return out;
    word.remove_prefix(comma + 1);
  }
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A folder of the invoking user's that no one else can change, checked on its
// descriptor, so what is checked is what is then read and written.
std::expected<fsutil::beneath::Root, std::string> private_folder(const fs::path& dir, unsigned uid) {
  auto root = fsutil::beneath::Root::open(dir);
  if (!root) return std::unexpected(root.error().message());
  struct stat st {};
  if (::fstat(root->fd(), &st) != 0) return std::unexpected(cat(dir.string(), ": ", std::strerror(errno)));
  if (st.st_uid != uid) return std::unexpected(cat(dir.string(), " does not belong to the invoking user"));
  // Any right for group or others is refused: 0750 & 077 is 050, while the 0700 of a StagingDir
  // gives 0.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(cat(dir.string(), " is open to others (mode ", octal(st.st_mode), ")"));
  return std::move(*root);
}

// The bytes of a regular file of the invoking user's in such a folder, opened
// without following a link.
std::expected<std::string, std::string> private_file(const fs::path& path, unsigned uid) {
  auto dir = private_folder(path.parent_path(), uid);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG check
  // then turns it away.
  auto file = dir->open_file(path.filename(), O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(file.error().message());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(cat(path.string(), ": ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(cat(path.string(), " is not a regular file"));
  if (st.st_uid != uid) return std::unexpected(cat(path.string(), " does not belong to the invoking user"));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(cat(path.string(), ": ", bytes.error().message()));
  return std::move(*bytes);
}

// The target's path below the system root when it is one of the program's own.
std::expected<fs::path, std::string> own_target(const std::string& target, const SystemRoot& root) {
  if (!fs::path(target).is_absolute()) return std::unexpected(cat("target ", target, " is not an absolute path"));
  for (std::string_view known : kElevatedTargets) {
    // The text must match exactly, so a spelling with extra slashes is refused. What is returned
    // comes from the known list, not from the request, and is relative so that it can be opened
    // below the root's descriptor: /etc/a would give etc/a.
    if (root.resolve(known).string() == target) return fs::path(known).relative_path();
  }
  return std::unexpected(cat("target ", target, " is not a file this program installs"));
}

// Carries out one step and checks it: the evidence, or why it failed.
std::expected<CompletedStep, std::string> carry_out(const RequestedStep& step, const Expected& expected,
                                                    const ElevatedSide& side, unsigned uid) {
  // parse_expected yields install or remove and nothing else, so after this comparison whatever is
  // not an install is a removal, and an install has its digest set.
  if (step.operation != expected.operation)
    return std::unexpected(cat("step ", debug_quoted(step.operation), " on ", step.target,
                               " is not the command line's ", debug_quoted(expected.operation)));
  auto rel = own_target(step.target, side.root);
  if (!rel) return std::unexpected(std::move(rel.error()));
  const fs::path target(step.target);
  auto system = fsutil::beneath::Root::open(side.root.root);
  if (!system) return std::unexpected(system.error().message());
  if (step.operation == kInstall) {
    if (!step.source) return std::unexpected(cat("install ", step.target, ": no source"));
    auto bytes = private_file(*step.source, uid);
    if (!bytes) return std::unexpected(cat("read ", *step.source, ": ", bytes.error()));
    // The bytes hashed here are the bytes written below; a change to the source file after the
    // read has no effect on the target.
    if (hash::sha256_hex(*bytes) != *expected.sha256)
      return std::unexpected(cat("read ", *step.source, ": not what the command line expects"));
    // From the root's descriptor: a link on the way to the target fails.
    if (auto w = system->atomic_write(*rel, *bytes, 0644); !w)
      return std::unexpected(cat("write ", step.target, ": ", w.error().message()));
    // The target is checked against the same bytes, and the digest becomes the step's evidence,
    // which accept_report requires not to be empty.
    auto receipt = fsutil::FileReceipt::verify(target, *bytes);
    if (!receipt) return std::unexpected(cat("verify ", step.target, ": ", receipt.error().message()));
    return CompletedStep{step.operation, step.target, cat("sha256 ", receipt->sha256)};
  }
  if (auto gone = system->remove(*rel); !gone)
    return std::unexpected(cat("remove ", step.target, ": ", gone.error().message()));
  if (present(target)) return std::unexpected(cat("remove ", step.target, ": still there"));
  return CompletedStep{step.operation, step.target, "absent"};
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

// Judges a run from its exit and its report. The checks go from whether anything ran, through the
// report's presence, version, shape and job, to its state, then the exit status, and last whether
// each requested step is in it. Success needs all of them.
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
    // The report is weighed before the exit status: a failed run exits 1, but the report also says
    // what went wrong and which steps were already done.
    case ReportState::Failed:
      return std::unexpected(
          ElevationFailure::Protocol{PE::Failed{std::move(parsed->steps), parsed->error.value_or("")}});
    case ReportState::Started: return std::unexpected(ElevationFailure::Protocol{PE::Incomplete{}});
    case ReportState::Completed: break;
  }
  if (!run) {
    // The pointer cannot be null here, because the other two causes returned at the top.
    const auto& failed = *run.error().as<ElevationError::CommandFailed>();
    // Ended by a signal: there is no exit status to report.
    if (!failed.status) return std::unexpected(ElevationFailure::Privileged{run.error()});
    return std::unexpected(ElevationFailure::Protocol{PE::Exit{static_cast<std::uint32_t>(*failed.status)}});
  }
  for (const auto& want : requested) {
    bool done = false;
    // Order does not matter and further steps in the report are ignored; a match needs the same
    // operation, the same target and some evidence.
    for (const auto& step : parsed->steps)
      done |= step.operation == want.operation && step.target == want.target && !step.verified.empty();
    if (!done) return std::unexpected(ElevationFailure::Protocol{PE::MissingSteps{}});
  }
  return std::move(parsed->steps);
}

// Looks at the disk from the unprivileged side and does not rely on the report. Staged sources
// must therefore still exist unchanged when this runs; if one is gone, its step counts as not
// landed even when the target is right.
std::expected<void, ElevationFailure> confirm_landed(std::span<const RequestedStep> requested) {
  for (const auto& step : requested) {
    if (step.operation == kRemove) {
      if (present(step.target))
        return std::unexpected(ElevationFailure::Unverified{cat(step.target, " is still there")});
      continue;
    }
    // An install without a source gets an empty optional here and fails the check below.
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
  // The folder must outlive the reading of the report: its destructor deletes request and report,
  // on the early returns too.
  auto staging = StagingDir::make("veltranquist-elevated");
  if (!staging) return std::unexpected(ElevationFailure::Privileged{ElevationError::Spawn{staging.error()}});
  const fs::path request_file = staging->path() / "request.json";
  const fs::path report_file = staging->path() / "report.json";
  ElevatedRequest request{kProtocolVersion, new_job_id(), std::move(steps)};
  if (auto w = fsutil::atomic_write_0600(request_file, veltranquist_json::to_string_pretty(request)); !w)
    return std::unexpected(ElevationFailure::Privileged{ElevationError::Spawn{w.error()}});
  // The digests go on the command line too: the files can be changed by any
  // process of the user's until the elevated side reads them.
  auto expected = expected_steps(request.steps);
  if (!expected) return std::unexpected(ElevationFailure::Privileged{ElevationError::Spawn{expected.error()}});
  // The script's second line reads 'program' command 'request' 'report' 'expected'. The quotes
  // keep an empty expected word as an argument of its own, so the number of arguments stays the
  // same.
  const std::string script = cat("set -e\n", shell_quote(sysproc::utf8_lossy(program->native())), " ", kElevatedCommand,
                                 " ", shell_quote(request_file.string()), " ", shell_quote(report_file.string()), " ",
                                 shell_quote(*expected), "\n");
  // A failure is not returned at once, because the report may explain it better; accept_report
  // weighs both.
  const auto ran = run_privileged(script, prompt);
  auto report = fsutil::read_optional(report_file);
  if (!report)
    return std::unexpected(ElevationFailure::Unverified{cat(report_file.string(), ": ", report.error().message())});
  auto verified = accept_report(ran, *report, request.job, request.steps);
  if (!verified) return verified;
  if (auto landed = confirm_landed(request.steps); !landed) return std::unexpected(std::move(landed.error()));
  return verified;
}

// The counterpart of parse_expected. Sources are read and hashed now, so they must be complete
// before this is called, and a missing one is an error.
fsutil::IoResult<std::string> expected_steps(std::span<const RequestedStep> steps) {
  std::string word;
  for (const auto& step : steps) {
    if (!word.empty()) word += ',';
    // An install without a source becomes the bare operation name, which parse_expected refuses.
    if (step.operation != kInstall || !step.source) {
      word += step.operation;
      continue;
    }
    auto bytes = fsutil::read_optional_bytes(*step.source);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::unexpected(fsutil::IoError::other(cat(*step.source, ": not found")));
    word += cat(kInstall, ":", hash::sha256_hex(**bytes));
  }
  return word;
}

// The elevated side's work; the result is its exit status. 2 means that the request was refused or
// that the starting or final report could not be written, with the reason in the diagnostics. 1
// means a later check or a step failed, which the report is rewritten to say. 0 means each step
// was verified and the completed report written.
int carry_out_request(const fs::path& request_file, const fs::path& report_file, std::string_view expected_word,
                      const ElevatedSide& side) {
  const auto refuse = [&](std::string_view why) {
    stdio::diag(cat("cannot read the elevated request ", request_file.string(), ": ", why));
    return 2;
  };
  const fs::path folder = request_file.parent_path();
  // The report is written by bare file name through the request folder's descriptor, so it has to
  // lie there, and under another name so that it does not replace the request.
  if (report_file.parent_path() != folder || report_file.filename() == request_file.filename())
    return refuse("the report must lie beside it");
  unsigned uid = 0;
  if (side.invoking_uid) {
    uid = *side.invoking_uid;
  } else {
    struct stat st {};
    // Without a given uid the folder's owner counts as the invoking user; lstat looks at the name
    // itself, not at where a link leads.
    if (::lstat(folder.c_str(), &st) != 0) return refuse(std::strerror(errno));
    uid = st.st_uid;
  }
  auto dir = private_folder(folder, uid);
  if (!dir) return refuse(dir.error());
  auto text = private_file(request_file, uid);
  if (!text) return refuse(text.error());
  auto request = veltranquist_json::from_str<ElevatedRequest>(*text);
  if (!request) return refuse(request.error().message());
  ElevatedReport report{kProtocolVersion, request->job, ReportState::Started, {}, std::nullopt};
  // Through the folder's descriptor: the folder cannot be swapped for a link.
  const auto write = [&] {
    // Mode 0644 lets the invoking user read a file that the elevated side owns.
    return dir->atomic_write(report_file.filename(), veltranquist_json::to_string_pretty(report), 0644);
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
  // Written before the first step: if this process dies midway, the other side finds Started and
  // not silence, and if the report cannot be written at all, no target has been changed yet.
  if (auto w = write(); !w) {
    stdio::diag(cat("cannot write the elevated result ", report_file.string(), ": ", w.error().message()));
    return 2;
  }
  auto expected = parse_expected(expected_word);
  if (!expected) return fail(std::move(expected.error()));
  // Equal counts keep the index into expected below within bounds and pair each requested step
  // with the one named at the same place.
  if (expected->size() != request->steps.size())
    return fail(cat("the command line names ", expected->size(), " steps and the request ", request->steps.size()));
  // Stops at the first failure. Earlier steps are not undone; they are already in report.steps, so
  // the failed report names them.
  for (std::size_t i = 0; i < request->steps.size(); ++i) {
    auto done = carry_out(request->steps[i], (*expected)[i], side, uid);
    if (!done) return fail(std::move(done.error()));
    report.steps.push_back(std::move(*done));
  }
  report.state = ReportState::Completed;
  // The targets are changed by now, but without this report the other side cannot accept them, so
  // a failed write is still an error.
  if (auto w = write(); !w) {
    stdio::diag(cat("cannot write the elevated result ", report_file.string(), ": ", w.error().message()));
    return 2;
  }
  return 0;
}

}  // namespace veltranquist_bridge::install::elevation
