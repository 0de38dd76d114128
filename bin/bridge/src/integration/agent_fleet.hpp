/*
 * Defines the fleet records and their JSON form. AgentFleetSummary holds counters plus the state
 * and headline that its fold derives from them, and AgentFleets pairs two such summaries made from
 * the same verdicts. Each enum and record has its JSON mapping right below it, so a new enumerator
 * or field needs an entry there as well.
 */
#pragma once
// The verdicts of all agents folded into counts, a fleet state and a headline.
#include <cstdint>
#include <span>

#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::agent_fleet {

enum class FleetState : std::uint8_t { Ok, Warn, Err, Unknown };
VQ_JSON_ENUM(FleetState, P{FleetState::Ok, "ok"}, P{FleetState::Warn, "warn"}, P{FleetState::Err, "err"},
             P{FleetState::Unknown, "unknown"})

enum class FleetHeadline : std::uint8_t {
  AllWorking,
  NeedsAttention,
  NotWorking,
  Checking,
  NoneInstalled,
  NoneEnabled
};
VQ_JSON_ENUM(FleetHeadline, P{FleetHeadline::AllWorking, "all-working"},
             P{FleetHeadline::NeedsAttention, "needs-attention"}, P{FleetHeadline::NotWorking, "not-working"},
             P{FleetHeadline::Checking, "checking"}, P{FleetHeadline::NoneInstalled, "none-installed"},
             P{FleetHeadline::NoneEnabled, "none-enabled"})

struct AgentFleetSummary {
  // Grows by one per verdict. For each state named in fold's switch, one counter from working to
  // checking grows along with it.
  std::uint64_t total = 0;
  std::uint64_t working = 0;
  std::uint64_t ready = 0;
  std::uint64_t attention = 0;  // every state from attention through restart-needed
  std::uint64_t not_set_up = 0;
  std::uint64_t not_installed = 0;
  std::uint64_t down = 0;
  std::uint64_t checking = 0;
  // Counted apart from the state, so a running agent is also in one of the counters above and this
  // must not be added to them.
  std::uint64_t running = 0;
  // This default and the headline's equal what fold gives for an empty span.
  FleetState state = FleetState::Unknown;
  FleetHeadline headline = FleetHeadline::NoneEnabled;

  static AgentFleetSummary fold(std::span<const AgentVerdict> verdicts);
  bool operator==(const AgentFleetSummary&) const = default;
};
// The strings are the JSON keys; renaming a member leaves them as they are, but changing a string
// changes the output.
VQ_JSON_RECORD(AgentFleetSummary, req("total", &AgentFleetSummary::total), req("working", &AgentFleetSummary::working),
               req("ready", &AgentFleetSummary::ready), req("attention", &AgentFleetSummary::attention),
               req("not_set_up", &AgentFleetSummary::not_set_up),
               req("not_installed", &AgentFleetSummary::not_installed), req("down", &AgentFleetSummary::down),
               req("checking", &AgentFleetSummary::checking), req("running", &AgentFleetSummary::running),
               req("state", &AgentFleetSummary::state), req("headline", &AgentFleetSummary::headline))

struct AgentFleets {
  AgentFleetSummary all;     // every verdict
  AgentFleetSummary set_up;  // the listed ones

  static AgentFleets fold(std::span<const AgentVerdict> verdicts);
  bool operator==(const AgentFleets&) const = default;
};
VQ_JSON_RECORD(AgentFleets, req("all", &AgentFleets::all), req("set_up", &AgentFleets::set_up))

}  // namespace veltranquist_bridge::integration::agent_fleet
