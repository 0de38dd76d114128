// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>

#include <algorithm>
#include <ranges>

#include <veltranquist_bridge/proxy/mcp_probe.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::handlers::mcp_auth_probe {

namespace mp = proxy::mcp_probe;

namespace {

// Probes one MCP server or the whole registry in a background task and posts the results as an
// event, then offers pure functions to merge them into the stored list and summarise it. The
// merging rule is that an inconclusive result does not replace a conclusive one for the same
// server. The request is held by value in the coroutine, so its endpoint and server id stay valid
// across the awaits.
runtime::Task<void> run_probe(ProbeRequest request) {
  // Static, because the reference below must outlive every suspension; a missing registry is
  // probed as an empty one.
  static const mcp_registry::McpRegistry kEmpty;
  const auto& registry = request.registry ? *request.registry : kEmpty;
  UiEvent::McpAuthProbeFinished finished{UiEvent::McpAuthProbeFinished::One{}, std::move(request.reply)};
  // co_await stays out of braced initialisers: g++ 12 destroys such temporaries twice.
  if (!request.server_id) {
    auto results = co_await mp::probe_all(request.endpoint, registry);
    finished.results = UiEvent::McpAuthProbeFinished::All{std::move(results)};
  } else {
    auto result = co_await mp::probe_server(request.endpoint, registry, *request.server_id);
    finished.results = UiEvent::McpAuthProbeFinished::One{std::move(result)};
  }
  // The callback is optional; without one the results are dropped.
  if (request.events) request.events(UiEvent(std::move(finished)));
}

}  // namespace

void spawn_probe(tasks::TaskOwner& owner, ProbeRequest request) { owner.spawn(run_probe(std::move(request))); }

// For a full probe: the fresh list decides which servers remain and in what order, so a stored
// server missing from it disappears.
std::vector<McpServerAuth> fold_results(const std::vector<McpServerAuth>& stored, std::vector<McpServerAuth> fresh) {
  for (auto& result : fresh) {
    if (mp::is_conclusive(result.state)) continue;
    auto kept = std::ranges::find_if(
        stored, [&](const McpServerAuth& s) { return s.id == result.id && mp::is_conclusive(s.state); });
    // Takes over the whole stored record, not just its state.
    if (kept != stored.end()) result = *kept;
  }
  return fresh;
}

// For a single server: the other stored entries stay untouched. A conclusive result replaces the
// entry with its id in place, an unknown id is appended, and an inconclusive one changes nothing
// if a conclusive entry exists.
std::vector<McpServerAuth> fold_one(std::vector<McpServerAuth> stored, McpServerAuth fresh) {
  if (!mp::is_conclusive(fresh.state) && std::ranges::any_of(stored, [&](const McpServerAuth& s) {
        return s.id == fresh.id && mp::is_conclusive(s.state);
      }))
    return stored;
  auto same = std::ranges::find_if(stored, [&](const McpServerAuth& s) { return s.id == fresh.id; });
  if (same != stored.end())
    *same = std::move(fresh);
  else
    stored.push_back(std::move(fresh));
  return stored;
}

// Ids in stored order for just these two states; a server in another state is left out.
std::vector<std::string> cannot_authenticate(const std::vector<McpServerAuth>& stored) {
  std::vector<std::string> out;
  for (const auto& s : stored)
    if (s.state == verdict::McpAuthState::GatewayUnauthorized || s.state == verdict::McpAuthState::NotRegistered)
      out.push_back(s.id);
  return out;
}

verdict::Tone panel_tone(const std::vector<McpServerAuth>& stored, bool probing) {
  // `probing` matters only while nothing is stored; after that the stored states alone set the
  // tone, even during a new probe.
  if (stored.empty()) return probing ? verdict::Tone::Probing : verdict::Tone::Warn;
  return verdict::Tone::fold(
      stored | std::views::transform([](const McpServerAuth& s) { return verdict::tone_of(s.state); }),
      verdict::Tone::Warn);
}

}  // namespace veltranquist_bridge::gui::handlers::mcp_auth_probe
