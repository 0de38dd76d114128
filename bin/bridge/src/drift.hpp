#pragma once
// Compares the values a host profile should hold with the values it holds.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::drift {

enum class EntryRole {
  Credential,  // the desired value is a fingerprint of the secret, never the secret
  GatewayUrl,
  Models,
  McpServers,
};

struct DesiredEntry {
  std::string key;
  std::string value;
  std::optional<EntryRole> role;
  bool operator==(const DesiredEntry&) const = default;
};

// Entries in insertion order; a key may appear more than once.
class DesiredProfile {
 public:
  void push(std::string key, std::string value, std::optional<EntryRole> role = std::nullopt);
  // The role of the first entry with `key`.
  std::optional<EntryRole> role_of(std::string_view key) const;
  std::vector<std::string> keys() const;
  const std::vector<DesiredEntry>& entries() const { return entries_; }

 private:
  std::vector<DesiredEntry> entries_;
};

struct Drift {
  std::vector<std::string> missing;    // absent from the actual values
  std::vector<std::string> differing;  // present with another value
  // `missing` followed by `differing`.
  std::vector<std::string> keys() const;
  bool empty() const { return missing.empty() && differing.empty(); }
  bool operator==(const Drift&) const = default;
};

// The actual value for a key, or nullptr when the host has none.
using ActualLookup = std::function<const std::string*(const std::string& key)>;

Drift diff(const DesiredProfile& desired, const ActualLookup& actual);

// Any map from key text to value text (std::map, std::unordered_map, ...).
template <class Map>
requires requires(const Map& m, const std::string& k) {
  m.find(k)->second;
  m.end();
}
Drift diff(const DesiredProfile& desired, const Map& actual) {
  return diff(desired, ActualLookup([&actual](const std::string& key) -> const std::string* {
                auto it = actual.find(key);
                return it == actual.end() ? nullptr : &it->second;
              }));
}

// Equal texts, or texts that parse as equal JSON values (key order and white
// space ignored; integer 1 and float 1.0 stay different).
bool values_match(std::string_view desired, std::string_view actual);

}  // namespace veltranquist_bridge::drift
