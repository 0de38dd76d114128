/*
 * Plain value types for one JSON report, nested from the outside in: BridgeProfileUsage holds the
 * usage windows, the model rows and a ConversationSummary, which in turn holds grouped counts and
 * recent conversations. The VQ_JSON_RECORD after each struct ties its fields to their JSON names,
 * so a field added to a struct but not to its record stays out of that mapping. Nothing here
 * computes or cross-checks a figure; the numbers are carried as they were given.
 */
#pragma once
// The signed-in user's usage report, as the gateway answers it and as the account
// pane shows it. Costs are in millionths of a US dollar.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/context.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/datetime.hpp>

namespace veltranquist_models::api::cloud::usage {

struct UsageWindow {
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
  // An integer keeps the amount exact: 2500000 stands for 2.50 US dollars.
  std::int64_t cost_microdollars = 0;
  // The preceding window of the same length, for the cost change on the page.
  std::optional<std::int64_t> previous_cost_microdollars;

  // Compares member by member, so an absent previous cost differs from a previous cost of 0.
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};
VQ_JSON_RECORD(UsageWindow, req("requests", &UsageWindow::requests), req("tokens", &UsageWindow::tokens),
               req("cost_microdollars", &UsageWindow::cost_microdollars),
               opt("previous_cost_microdollars", &UsageWindow::previous_cost_microdollars))

struct ModelShare {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
  std::int64_t cost_microdollars = 0;
  // For example, a model with 250 of 1000 tokens has 0.25 here, not 25.
  double token_share = 0;  // fraction of all tokens, 0 to 1

  // token_share is compared as an exact double, so shares that differ only by rounding make two
  // rows unequal.
  friend bool operator==(const ModelShare&, const ModelShare&) = default;
};
VQ_JSON_RECORD(ModelShare, req("model", &ModelShare::model), req("requests", &ModelShare::requests),
               req("tokens", &ModelShare::tokens), req("cost_microdollars", &ModelShare::cost_microdollars),
               req("token_share", &ModelShare::token_share))

struct ConversationGroup {
  // Holds a model or an agent name, depending on whether the group sits in by_model or by_agent.
  std::string name;
  std::int64_t conversations = 0;
  std::int64_t ai_requests = 0;

  friend bool operator==(const ConversationGroup&, const ConversationGroup&) = default;
};
VQ_JSON_RECORD(ConversationGroup, req("name", &ConversationGroup::name),
               req("conversations", &ConversationGroup::conversations),
               req("ai_requests", &ConversationGroup::ai_requests))

struct RecentConversationSummary {
  veltranquist_identifiers::ContextId context_id;
  UtcDateTime last_activity;
  std::int64_t ai_requests = 0;
  // An absent name is kept apart from an empty one in these three members.
  std::optional<std::string> model;
  std::optional<std::string> agent_name;
  std::optional<std::string> context_name;

  friend bool operator==(const RecentConversationSummary&, const RecentConversationSummary&) = default;
};
VQ_JSON_RECORD(RecentConversationSummary, req("context_id", &RecentConversationSummary::context_id),
               req("last_activity", &RecentConversationSummary::last_activity),
               req("ai_requests", &RecentConversationSummary::ai_requests),
               opt("model", &RecentConversationSummary::model),
               opt("agent_name", &RecentConversationSummary::agent_name),
               opt("context_name", &RecentConversationSummary::context_name))

struct ConversationSummary {
  // The totals are members of their own, not sums over the lists below.
  std::int64_t total_conversations = 0;
  std::int64_t total_ai_requests = 0;
  std::vector<ConversationGroup> by_model;
  std::vector<ConversationGroup> by_agent;
  std::vector<RecentConversationSummary> recent;

  // The lists compare element by element, so the same groups in another order count as a different
  // summary.
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};
VQ_JSON_RECORD(ConversationSummary, req("total_conversations", &ConversationSummary::total_conversations),
               req("total_ai_requests", &ConversationSummary::total_ai_requests),
               def("by_model", &ConversationSummary::by_model), def("by_agent", &ConversationSummary::by_agent),
               def("recent", &ConversationSummary::recent))

struct BridgeProfileUsage {
  // The three windows overlap, the shorter lying inside the longer, so their counts must not be
  // added together.
  UsageWindow d1;   // the last 24 hours
  UsageWindow d7;   // the last 7 days
  UsageWindow d30;  // the last 30 days
  std::vector<ModelShare> top_models;
  ConversationSummary conversations;

  friend bool operator==(const BridgeProfileUsage&, const BridgeProfileUsage&) = default;
};
VQ_JSON_RECORD(BridgeProfileUsage, req("d1", &BridgeProfileUsage::d1), req("d7", &BridgeProfileUsage::d7),
               req("d30", &BridgeProfileUsage::d30), def("top_models", &BridgeProfileUsage::top_models),
               def("conversations", &BridgeProfileUsage::conversations))

}  // namespace veltranquist_models::api::cloud::usage
