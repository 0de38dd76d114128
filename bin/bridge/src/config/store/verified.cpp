/*
 * Checks whether a policy store holds given values or lacks given keys, and formats write outcomes
 * and receipts as debug text. Both checks pass the key names to read_policy_document() and judge
 * the document that comes back, without writing anything.
 */
#include <veltranquist_bridge/config/store/verified.hpp>

#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::config::store::verified {

std::string PolicyWriteOutcome::debug() const {
  // The hive is shown only for the two kinds that refer to one; SatisfiedByMachine leaves it out.
  switch (kind) {
    case Kind::Written: return "Written(" + std::string(debug_name(hive)) + ")";
    case Kind::AlreadyVerified: return "AlreadyVerified(" + std::string(debug_name(hive)) + ")";
    case Kind::SatisfiedByMachine: return "SatisfiedByMachine";
  }
  return {};
}

std::string PolicyReceipt::debug() const {
  std::string out = "PolicyReceipt { outcome: " + outcome.debug() + ", names: [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(names[i]);
  }
  out += "], location: " + debug_quoted(location.string()) + " }";
  return out;
}

std::string debug_list(const std::vector<PolicyReceipt>& receipts) {
  std::string out = "[";
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (i > 0) out += ", ";
    out += receipts[i].debug();
  }
  out += "]";
  return out;
}

std::expected<bool, ConfigStoreError> holds_values(ConfigStore& store, PolicyHive hive, const PolicyValues& values) {
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& [name, value] : values) keys.push_back(name);
  auto doc = VQ_TRY(store.read_policy_document(hive, PolicyTarget::ClaudeDesktop, keys));
  // A name given twice must end up with its last value, as the write merges it.
  PolicyDocument wanted;
  for (const auto& [name, value] : values) wanted.insert_or_assign(name, value);
  // The documents must match as a whole, so one missing or different value gives false. With a=1
  // and then a=2 requested, only a stored a=2 counts as a match.
  return doc == wanted;
}

std::expected<bool, ConfigStoreError> lacks_keys(ConfigStore& store, PolicyHive hive,
                                                 const std::vector<std::string>& keys) {
  auto doc = VQ_TRY(store.read_policy_document(hive, PolicyTarget::ClaudeDesktop, keys));
  // True only if none of the keys came back; a single remaining one gives false.
  return doc.empty();
}

}  // namespace veltranquist_bridge::config::store::verified
