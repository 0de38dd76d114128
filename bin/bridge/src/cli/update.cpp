// `update`: report or install the newest build the gateway publishes.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/cli/update.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::cli::update {

namespace engine = veltranquist_bridge::update;

// Stops at the first word it does not know and names it in the error; repeated flags are harmless,
// as each only sets a bool.
std::expected<UpdateFlags, std::string> parse(std::span<const std::string> words) {
  UpdateFlags flags;
  for (const auto& w : words) {
    if (w == "--check") {
      flags.check = true;
    } else if (w == "--yes" || w == "-y") {
      flags.yes = true;
    } else {
      return std::unexpected("unknown flag for `update`: " + w);
    }
  }
  return flags;
}

bool confirm(std::string_view version) { return confirm(version, ::isatty(0) == 1, std::cin, std::cout); }

// Only an explicit "y" or "yes" agrees, in either case and with blanks around it: " YES " counts,
// an empty line does not. Terminal state and streams are parameters, so the dialogue can run
// without a real console.
bool confirm(std::string_view version, bool terminal, std::istream& in, std::ostream& out) {
  if (!terminal) {
    stdio::diag("not a terminal; re-run with --yes to install unattended");
    return false;
  }
  out << "install " << version << "? [y/N] ";
  out.flush();
  // The question must have been shown before an answer can count, so a failed write or flush
  // refuses.
  if (!out) {
    stdio::diag("cannot display install confirmation: " + std::string(std::strerror(errno)));
    return false;
  }
  std::string line;
  // End of input without a line is taken as a no.
  if (!std::getline(in, line)) return false;
  const std::string answer = veltranquist_identifiers::ascii::to_lower(veltranquist_identifiers::ascii::trim(line));
  return answer == "y" || answer == "yes";
}

// Gives a whole percentage from 0 to 100, rounded down: 519 of 1000 is 51.9 and yields 51. An
// unknown total of 0 yields 0 rather than a division by zero.
std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // The cap at 1.0 keeps the result at 100 even if more bytes arrive than announced; the progress
  // line relies on at most three digits.
  const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  return static_cast<std::uint8_t>(std::clamp(share * 100.0, 0.0, 255.0));
}

// Progress goes to standard error, and only when that is a terminal, so redirected output gets no
// carriage returns.
ProgressReporter::ProgressReporter()
    : ProgressReporter(::isatty(2) == 1, [](std::string_view text) { return fsutil::write_all(2, text); }) {}

ProgressReporter::ProgressReporter(bool enabled, Writer write) : enabled_(enabled), write_(std::move(write)) {}

void ProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  const std::uint8_t now = percent(done, total);
  // Swaps in the new value and compares with the old in one step, so a line is written only when
  // the percentage changes: 512 and then 519 of 1000 both give 51, and the second call writes
  // nothing.
  if (last_.exchange(now) == now) return;
  std::string digits = std::to_string(now);
  // The carriage return rewrites the same line, and padding to three places ("  7%", " 42%",
  // "100%") keeps its width constant. A fourth digit would make the unsigned subtraction wrap.
  std::string line = "\rdownloading\u2026 " + std::string(3 - digits.size(), ' ') + digits + "%";
  // Ends the line once the download is complete, so later output starts on a fresh one.
  if (now == 100) line += "\n";
  if (auto w = write_(line); !w) stdio::diag("download progress could not be displayed: " + w.error().message());
}

namespace {

// Loads the configuration itself, gets a bearer, checks for a newer release and then reports or
// installs it. The http client is held by reference across every co_await, so it must outlive the
// task; cmd_update ensures this by blocking until the task ends.
runtime::Task<ExitStatus> run(UpdateFlags flags, const gateway::http::Client& http) {
  auto loaded = config::Config::load();
  if (!loaded) {
    stdio::diag(loaded.error().message());
    co_return ExitStatus::Failure;
  }
  gateway::GatewayClient client(loaded->gateway(), http);
  auto session_id = auth::session_identity::stable_session_id(*loaded);
  auto bearer = co_await auth::acquire_bearer(*loaded, std::move(session_id), client);
  if (!bearer) {
    const auto report = bearer.error().exit_report();
    stdio::diag(report.message);
    co_return from_code(report.status);
  }
  auto found = co_await engine::check(client, bearer->token);
  if (!found) {
    // A failed request already reads "update check failed: …"; say it once.
    const std::string message = found.error().message();
    constexpr std::string_view kPrefix = "update check failed: ";
    stdio::diag(message.starts_with(kPrefix) ? message : std::string(kPrefix) + message);
    co_return from_code(3);
  }
  const auto& b = brand::get();
  const auto* available = std::get_if<engine::UpdateStatus::Available>(&found->status.value);
  if (!available) {
    stdio::print_line(std::string(b.slug) + " " + found->release.version + " is up to date");
    co_return ExitStatus::Ok;
  }
  stdio::print_line(std::string(b.slug) + " " + available->version +
                    " is available (installed: " + std::string(b.version) + ")");
  if (available->notes_url) stdio::print_line("release notes: " + *available->notes_url);
  // Failure here signals that an update is available, not that something went wrong; scripts can
  // test the exit status.
  if (flags.check) co_return ExitStatus::Failure;
  // --yes skips the question entirely, so no terminal is needed. Declining is a normal end and
  // returns Ok.
  if (!flags.yes && !confirm(available->version)) {
    stdio::print_line("cancelled");
    co_return ExitStatus::Ok;
  }
  // Shared ownership keeps the reporter, and the last percentage it showed, alive for as long as a
  // copy of the callback exists.
  auto reporter = std::make_shared<ProgressReporter>();
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries
  // twice (here the progress callback, and with it the reporter).
  engine::Progress progress = [reporter](std::uint64_t done, std::uint64_t total) { (*reporter)(done, total); };
  auto installed = co_await engine::apply(client, bearer->token, found->release, std::move(progress));
  if (!installed) {
    stdio::diag("update failed: " + installed.error().message());
    co_return from_code(3);
  }
  stdio::print_line("updated to " + found->release.version + " \u2014 " + installed->string() + " (restart to run it)");
  co_return ExitStatus::Ok;
}

}  // namespace

ExitStatus cmd_update(const Invocation& in) {
  UpdateFlags flags{in.flags.has("--check"), in.flags.has("--yes") || in.flags.has("-y")};
  if (!in.flags.positionals().empty()) {
    // Here parse serves to refuse stray words: `update now` ends with Usage and a message naming
    // "now", before any network request.
    auto refused = parse(in.flags.positionals());
    if (!refused) {
      stdio::diag(refused.error());
      return ExitStatus::Usage;
    }
  }
  return runtime::block_on(in.ctx->runtime(), run(flags, in.ctx->http_client()));
}

}  // namespace veltranquist_bridge::cli::update
