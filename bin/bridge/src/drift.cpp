/*
 * Compares a list of desired entries with the values a host holds and sorts the keys that disagree
 * into missing and differing. diff walks the entries in their order, asks the lookup for each key
 * and leaves the question of equality to values_match.
 */
#include <veltranquist_bridge/drift.hpp>

#include <algorithm>

#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::drift {

namespace {
std::optional<boost::json::value> parse_json(std::string_view text) {
  auto v = veltranquist_json::parse_raw(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

void DesiredProfile::push(std::string key, std::string value, std::optional<EntryRole> role) {
  entries_.push_back(DesiredEntry{std::move(key), std::move(value), role});
}

std::optional<EntryRole> DesiredProfile::role_of(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DesiredEntry& e) { return e.key == key; });
  // An unknown key and an entry pushed without a role both give an empty optional.
  return it == entries_.end() ? std::nullopt : it->role;
}

std::vector<std::string> DesiredProfile::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

std::vector<std::string> Drift::keys() const {
  std::vector<std::string> out = missing;
  out.insert(out.end(), differing.begin(), differing.end());
  return out;
}

bool values_match(std::string_view desired, std::string_view actual) {
  if (desired == actual) return true;
  auto a = parse_json(desired);
  // Parsing starts only once the texts differ. If the desired text is not JSON, the values differ
  // and the actual one is not parsed.
  if (!a) return false;
  auto b = parse_json(actual);
  return b && *a == *b;
}

Drift diff(const DesiredProfile& desired, const ActualLookup& actual) {
  Drift drift;
  for (const auto& entry : desired.entries()) {
    const std::string* have = actual(entry.key);
    // A held empty string is not missing.
    if (have == nullptr) {
      drift.missing.push_back(entry.key);
    } else if (!values_match(entry.value, *have)) {
      drift.differing.push_back(entry.key);
    }
  }
  return drift;
}

}  // namespace veltranquist_bridge::drift
