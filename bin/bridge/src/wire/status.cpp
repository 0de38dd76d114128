/*
 * Answers questions about the status values: the verdict for a gateway status, and how far the
 * hosts of a first-use run have got. The methods work from the current values and store nothing,
 * though host_mut hands out a pointer through which a host can be changed.
 */
#include <veltranquist_bridge/wire/status.hpp>

#include <algorithm>

namespace veltranquist_bridge::wire::status {

using verdict::Tone;

Verdict<GatewayCode> GatewayStatus::verdict() const {
  return std::visit(
      [](const auto& s) -> Verdict<GatewayCode> {
        using T = std::decay_t<decltype(s)>;
        // Unreachable is the final else, so a case added to the variant would be reported as
        // Unreachable until it gets its own branch.
        if constexpr (std::is_same_v<T, Unknown>)
          return {Tone::Unknown, GatewayCode::Unknown};
        else if constexpr (std::is_same_v<T, Probing>)
          return {Tone::Probing, GatewayCode::Probing};
        else if constexpr (std::is_same_v<T, Reachable>)
          return {Tone::Ok, GatewayCode::Reachable};
        else
          return {Tone::Err, GatewayCode::Unreachable};
      },
      value_);
}

// True for an empty list, so a caller that needs at least one host must check that too. Done,
// Failed and Skipped all count as terminal: Done with Failed gives true, Done with Installing
// gives false.
bool FirstRunState::all_hosts_terminal() const {
  return std::ranges::all_of(hosts, [](const FirstRunHost& h) { return is_terminal(h.status); });
}

// False for an empty list; Failed and Skipped hosts do not count, so a run may be terminal with
// nothing installed.
bool FirstRunState::any_host_installed() const {
  return std::ranges::any_of(hosts, [](const FirstRunHost& h) { return h.status == StepStatus::Done; });
}

// Returns the first match, or null when the run has no such host. The pointer is into the hosts
// vector, so it must not be kept across anything that adds, removes or reorders hosts.
FirstRunHost* FirstRunState::host_mut(HostKind kind) {
  auto it = std::ranges::find_if(hosts, [&](const FirstRunHost& h) { return h.host == kind; });
  return it == hosts.end() ? nullptr : &*it;
}

}  // namespace veltranquist_bridge::wire::status
