#pragma once
// Receipts of verified policy writes: which hive ended up holding which values,
// and where. The device-management writers build them; a failure part-way
// through carries the receipts gathered so far.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace veltranquist_bridge::config::store {
enum class PolicyHive : std::uint8_t;  // store.hpp
class ConfigStore;
class PolicyDocumentValue;
class ConfigStoreError;
}  // namespace veltranquist_bridge::config::store

namespace veltranquist_bridge::config::store::verified {

struct PolicyWriteOutcome {
  enum class Kind : std::uint8_t { Written, AlreadyVerified, SatisfiedByMachine };
  Kind kind = Kind::Written;
  PolicyHive hive{};  // not used by SatisfiedByMachine

  static PolicyWriteOutcome written(PolicyHive h) { return {Kind::Written, h}; }
  static PolicyWriteOutcome already_verified(PolicyHive h) { return {Kind::AlreadyVerified, h}; }
  static PolicyWriteOutcome satisfied_by_machine() { return {Kind::SatisfiedByMachine, PolicyHive{}}; }

  // "Written(Machine)", "AlreadyVerified(User)", "SatisfiedByMachine"
  std::string debug() const;
  bool operator==(const PolicyWriteOutcome& o) const {
    return kind == o.kind && (kind == Kind::SatisfiedByMachine || hive == o.hive);
  }
};

struct PolicyReceipt {
  PolicyWriteOutcome outcome;
  std::vector<std::string> names;  // the value names written
  std::filesystem::path location;  // the document

  // PolicyReceipt { outcome: Written(Machine), names: ["a"], location: "/…/x.plist" }
  std::string debug() const;
  bool operator==(const PolicyReceipt&) const = default;
};

// "[" receipts' debug forms joined by ", " "]"
std::string debug_list(const std::vector<PolicyReceipt>& receipts);

// Whether the hive's document (target Claude Desktop) holds every pair exactly.
// Writers read back through this before they hand out a receipt.
[[nodiscard]] std::expected<bool, ConfigStoreError> holds_values(
    ConfigStore& store, PolicyHive hive, const std::vector<std::pair<std::string, PolicyDocumentValue>>& values);

// Whether none of the keys is left in the hive's document (target Claude Desktop).
[[nodiscard]] std::expected<bool, ConfigStoreError> lacks_keys(ConfigStore& store, PolicyHive hive,
                                                               const std::vector<std::string>& keys);

}  // namespace veltranquist_bridge::config::store::verified
