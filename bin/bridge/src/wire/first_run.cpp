/*
 * Copies the first-use state into the page's record by position, so reordering members can
 * silently swap values of one type.
 */
#include <veltranquist_bridge/wire/first_run.hpp>

namespace veltranquist_bridge::wire::first_run {

FirstRunPayload FirstRunPayload::from(const FirstRunState& state) {
  FirstRunPayload out{state.active, state.done, state.phase, state.sync, state.error, {}};
  for (const auto& h : state.hosts) out.hosts.push_back({h.host, h.display_name, h.status, h.error});
  return out;
}

}  // namespace veltranquist_bridge::wire::first_run
