// `drive`: the Drive folder's status, its conflicts, or one sync cycle run
// from the terminal, without the desktop's loop or the folder watcher.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/drive/run.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::cli::drive {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::cli::drive";
using veltranquist_bridge::drive::DriveError;
using veltranquist_bridge::drive::DriveResult;
using veltranquist_bridge::drive::DriveRoot;
using veltranquist_bridge::drive::DriveStatus;

// "2026-01-15 10:15:30 UTC", the fraction only when there is one.
std::string utc_text(const veltranquist_models::UtcDateTime& t) {
  // Works on the formatted text: "2026-01-15T10:15:30Z" has its first 'T' turned into a space and
  // its final 'Z' replaced by " UTC". A text lacking either mark keeps that part as it is.
  auto text = veltranquist_models::datetime::format(t);
  if (auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
  return text;
}

// Prints the diagnostic itself, so a caller that gets none only has to return Failure and must not
// report the error again.
std::optional<DriveStatus> load_status(const DriveRoot& root) {
  auto status = DriveStatus::from_disk(root);
  if (!status) {
    stdio::diag("drive: " + status.error().message());
    return std::nullopt;
  }
  return std::move(*status);
}

// Reads only the status stored on disk and contacts no server, so the figures are those of the
// last time it was written.
ExitStatus show_status(const DriveRoot& root) {
  auto status = load_status(root);
  if (!status) return ExitStatus::Failure;
  stdio::print_line("drive folder: " + root.dir.string());
  // A folder not yet set up is an ordinary state and ends with Ok; the counts below are left out.
  if (!status->server_enabled) {
    stdio::print_line("  state: not set up (no Drive folder yet)");
    return ExitStatus::Ok;
  }
  stdio::print_line("  pending uploads: " + std::to_string(status->pending_uploads));
  stdio::print_line("  conflicts: " + std::to_string(status->conflicts.size()));
  stdio::print_line("  open proposals: " + std::to_string(status->proposals.size()));
  // A proposal without a path is listed under its document id, and its message is added only when
  // it has one.
  for (const auto& p : status->proposals)
    stdio::print_line("    " + std::string(p.proposal_id.as_str()) + "  " +
                      p.path.value_or(std::string(p.document_id.as_str())) + "  by " +
                      std::string(p.proposer_id.as_str()) + (p.message ? ": " + *p.message : std::string()));
  // The heading for refused documents appears only when there are some, unlike the counts above,
  // which are printed even at zero.
  if (!status->refused.empty()) {
    stdio::print_line("  refused documents: " + std::to_string(status->refused.size()));
    for (const auto& r : status->refused) stdio::print_line("    " + r.reason);
  }
  return ExitStatus::Ok;
}

// Conflicts found are still Ok for the exit status; only a status that can't be loaded is a
// Failure. A script therefore has to read the output to learn whether there are any.
ExitStatus show_conflicts(const DriveRoot& root) {
  auto status = load_status(root);
  if (!status) return ExitStatus::Failure;
  if (status->conflicts.empty()) stdio::print_line("no drive conflicts");
  for (const auto& c : status->conflicts)
    stdio::print_line(c.path + "  kept local edit as " + c.sibling + "  (head " +
                      std::string(c.head_revision_id.as_str()) + ", " + utc_text(c.detected_at) + ")");
  return ExitStatus::Ok;
}

}  // namespace

// Runs in a fixed order, each step needing the one before: config, bearer, device id, Drive
// context, enablement, cycle. The first failure ends it with its own DriveError. The context is
// taken by reference and used after suspension points, so it must outlive the task; the root is
// taken by value and moved into the Drive context.
runtime::Task<DriveResult<veltranquist_bridge::drive::run::CycleReport>> sync_once(const BridgeContext& ctx,
                                                                                   DriveRoot root) {
  namespace run = veltranquist_bridge::drive::run;
  const auto& config = ctx.config();
  if (!config) co_return std::unexpected(DriveError::config_unreadable(config.error()));
  const auto gateway_url = config->gateway();
  gateway::GatewayClient client(gateway_url, ctx.http_client());
  // Goes to the cached bearer first and to the credential chain after that, under the session id
  // derived from the config.
  auto bearer =
      co_await auth::bearer_from_cache_or_chain(*config, auth::session_identity::stable_session_id(*config), client);
  if (!bearer) co_return std::unexpected(DriveError::credential(std::move(bearer.error())));
  // The proxy's install id doubles as the Drive device id. It has to pass that type's own
  // validation, and a refusal stops the run before any Drive request is made.
  auto device = veltranquist_identifiers::DriveDeviceId::try_new(ctx.proxy().install_id().as_str());
  if (!device) co_return std::unexpected(DriveError(DriveError::DeviceId{std::move(device.error())}));
  // The context owns everything the cycle needs, including a handle created just for this run. A
  // host without a readable name goes by "this device".
  veltranquist_bridge::drive::DriveContext drive{
      veltranquist_bridge::drive::DriveClient(gateway_url, ctx.http_client()),
      std::move(bearer->token),
      std::move(root),
      std::move(*device),
      sysproc::host_name().value_or("this device"),
      veltranquist_bridge::drive::DriveHandle::create()};
  // Must come before the cycle: an error here is a failed run, while a plain false means Drive is
  // not enabled and ends as a success with nothing done.
  auto enabled = co_await run::ensure_enabled(drive);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  // Nothing to sync yet: an empty report.
  if (!*enabled) co_return run::CycleReport{};
  co_return co_await run::sync_once(drive);
}

// The root is resolved before the subcommand is looked at, so a build without a workspace folder
// answers Unavailable even for an unknown word.
ExitStatus cmd_drive(const Invocation& in) {
  auto root = DriveRoot::resolve();
  if (!root) {
    stdio::diag("drive: this build has no workspace folder");
    return ExitStatus::Unavailable;
  }
  const auto& words = in.flags.positionals();
  // No word means "status"; words after the first are ignored.
  const std::string sub = words.empty() ? "status" : words.front();
  if (sub == "status") return show_status(*root);
  if (sub == "conflicts") return show_conflicts(*root);
  if (sub != "sync") {
    stdio::diag("drive: unknown subcommand " + debug_quoted(sub) + "; use status, sync or conflicts");
    return ExitStatus::Usage;
  }
  // Blocks this thread until the cycle has finished, which keeps the context alive for the whole
  // coroutine.
  auto report = runtime::block_on(in.ctx->runtime(), sync_once(*in.ctx, *root));
  if (!report) {
    const auto text = report.error().message();
    // The failure goes both to the log and to the terminal, with the same text.
    obs::error(kTarget, "drive sync failed", {{"error", text}});
    stdio::diag("drive sync failed: " + text);
    return ExitStatus::Failure;
  }
  // A run that found Drive not enabled also arrives here, with an empty report, and exits with Ok.
  stdio::print_line(veltranquist_bridge::drive::run::summary(*report));
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::drive
