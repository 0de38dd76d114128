/*
 * Answers page requests at once from snapshots of the state and from the context's records, with
 * no event posted and no reply deferred. Most of the work is encoding: a snapshot is taken, turned
 * into JSON and returned, and a failure becomes a BridgeError with the scope of its subject. Two
 * handlers also act: reveal_profile calls the desktop, and drive_sync_now wakes the drive.
 */
#include <veltranquist_bridge/gui/command/handlers.hpp>

#include <algorithm>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/server_json.hpp>
#include <veltranquist_bridge/gui/server_marketplace.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/wire/drive.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::command {

namespace {

// Upper bound on the entries requested for one activity answer, whatever limit the page sends.
constexpr std::size_t kRecentCap = 2000;
constexpr std::size_t kRecentDefault = 500;

}  // namespace

CommandOutcome state_snapshot(const Request& r) {
  auto payload = server_json::state_payload_json(r.app.state()->snapshot(), r.app.context()->proxy());
  if (!payload)
    return fail(BridgeError(ErrorScope::Internal, ErrorCode::Internal, "state encode failed: " + payload.error()));
  return ok(std::move(*payload));
}

CommandOutcome marketplace_list(const Request& r) {
  const auto snapshot = r.app.state()->snapshot();
  const auto registry = r.app.context()->mcp_registry();
  // When the context holds no registry, the listing is built from an empty one instead of being
  // refused.
  auto listing = server_marketplace::build_listing(
      r.app.context()->proxy().loopback(), registry ? *registry : mcp_registry::McpRegistry{}, snapshot.mcp_auth);
  if (!listing) return fail(BridgeError(ErrorScope::Marketplace, ErrorCode::Internal, listing.error().message()));
  return ok(veltranquist_json::to_raw(*listing));
}

CommandOutcome activity_recent(const Request& r) {
  std::size_t n = kRecentDefault;
  // Arguments that cannot be read are no error here: the count stays at 500. A limit of 10000
  // becomes 2000, and 0 is passed on as 0.
  if (auto read = veltranquist_json::from_raw<args::RecentArgs>(r.args); read && read->limit) {
    // The minimum is taken in 64 bits before the cast, so a limit too large for std::size_t is cut
    // to the cap and does not wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(*read->limit, kRecentCap));
  }
  boost::json::array entries;
  for (const auto& entry : r.app.context()->activity().snapshot_recent(n)) {
    entries.push_back(veltranquist_json::to_raw(entry));
  }
  boost::json::object o;
  o["entries"] = std::move(entries);
  return ok(std::move(o));
}

CommandOutcome reveal_profile(const Request& r) {
  auto read = args::host_id_args(r.args);
  if (!read) return fail(std::move(read.error()));
  // host and path below refer to data reached through this local, so it has to outlive them.
  const auto snapshot = r.app.state()->snapshot();
  const auto* host = snapshot.hosts.get(read->host_id);
  // A host missing from the state and one without a generated profile get the same NotFound
  // answer.
  if (host == nullptr || !host->last_generated) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::NotFound, "no profile has been generated for this agent yet"));
  }
  const auto& path = host->last_generated->path;
  // The desktop is tested first because reveal_path cannot be called without one; both failures
  // give the same error.
  if (!r.app.desktop() || !r.app.desktop()->reveal_path(path)) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "could not show " + path));
  }
  boost::json::object o;
  o["path"] = path;
  return ok(std::move(o));
}

CommandOutcome drive_status(const Request& r) {
  const auto status = r.app.context()->drive().snapshot();
  // With no status recorded, a default DriveStatus is reported, so the page still gets a full
  // payload.
  const auto payload = wire::drive::DriveStatusPayload::from(status ? *status : drive::status::DriveStatus{});
  // The payload is written as text and parsed back to obtain the JSON value the outcome needs,
  // which is why an encoding step has a parse error to report.
  auto text = veltranquist_json::to_string(payload);
  auto value = veltranquist_json::parse_raw(text);
  if (!value) {
    return fail(BridgeError::from_error_in(ErrorScope::Internal, ErrorCode::Internal, "drive status encode failed",
                                           value.error()));
  }
  return ok(std::move(*value));
}

CommandOutcome drive_sync_now(const Request& r) {
  // The reply does not wait for the drive, so null says only that it was woken.
  r.app.context()->drive().wake();
  return ok(nullptr);
}

}  // namespace veltranquist_bridge::gui::command
