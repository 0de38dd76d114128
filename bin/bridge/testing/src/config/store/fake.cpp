/*
 * Keeps configuration policy in maps, so code above the store can run against it without touching
 * real preferences. A call that names a hive takes the lock, passes check, uses up one queued
 * failure if there is one, and only then works on that hive's document. Managed values and bridge
 * values live in maps of their own, so writing a policy document does not change what the managed
 * reads answer. Tests fill the maps through the setters, which bypass the checks and the failure
 * queue.
 */
#include <veltranquist_bridge_testing/config/store/fake.hpp>

namespace veltranquist_bridge::config::store::fake {

namespace {

// Only composes a path; nothing is created or read on disk. The User hive gets an extra
// "fake-user" folder, so the two hives never share a path.
std::filesystem::path fake_path(PolicyHive hive) {
  const std::string file = std::string(kClaudeDesktopDomain) + ".plist";
  std::filesystem::path dir = "/Library/Managed Preferences";
  return hive == PolicyHive::Machine ? dir / file : dir / "fake-user" / file;
}

}  // namespace

// The caller must already hold mutex_, which is not recursive. Failures leave in the order they
// were queued, one per call. A drained queue stays in the map, hence the test for an empty one
// beside the lookup.
std::optional<ConfigStoreError> FakeConfigStore::take_failure(Op op) {
  auto found = failures_.find(op);
  if (found == failures_.end() || found->second.empty()) return std::nullopt;
  ConfigStoreError e = std::move(found->second.front());
  found->second.pop_front();
  return e;
}

// Reads user_path_, so the caller holds mutex_. The target is tested before the hive:
// BridgeSigningTrust answers Unsupported even when the User hive has no path.
StoreResult<void> FakeConfigStore::check(PolicyHive hive, PolicyTarget target) {
  if (target == PolicyTarget::BridgeSigningTrust) {
    return std::unexpected(ConfigStoreError::Unsupported{std::string(kTrustUnsupported)});
  }
  if (hive == PolicyHive::User && !user_path_) return std::unexpected(ConfigStoreError::NoUserPolicyPath{});
  return {};
}

StoreResult<bool> FakeConfigStore::policy_key_exists(PolicyHive hive, PolicyTarget target) {
  std::lock_guard lock(mutex_);
  if (auto c = check(hive, target); !c) return std::unexpected(c.error());
  // Taken after check, so a call that check rejects leaves the queued failure in place for the
  // next valid call.
  if (auto f = take_failure(Op::Exists)) return std::unexpected(*f);
  // Tells whether a document exists, not whether it holds values: one emptied by deletes still
  // counts.
  return documents_.contains(hive);
}

StoreResult<std::optional<std::string>> FakeConfigStore::read_managed_policy(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto f = take_failure(Op::ReadManaged)) return std::unexpected(*f);
  auto found = managed_.find(key);
  // A missing key is a successful read with an empty optional, distinct from the error a queued
  // failure gives.
  if (found == managed_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(found->second);
}

StoreResult<ManagedPolicyValues> FakeConfigStore::read_managed_policy_keys(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (auto f = take_failure(Op::ReadManagedKeys)) return std::unexpected(*f);
  ManagedPolicyValues out;
  for (const auto& key : keys) {
    if (auto found = managed_.find(key); found != managed_.end()) out.values.insert_or_assign(key, found->second);
  }
  // The source is filled in only when at least one key was found, and it is the machine path
  // because managed_ does not record a hive.
  if (!out.values.empty()) out.source = fake_path(PolicyHive::Machine).string();
  return out;
}

StoreResult<PolicyDocument> FakeConfigStore::read_policy_document(PolicyHive hive, PolicyTarget target,
                                                                  const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (auto c = check(hive, target); !c) return std::unexpected(c.error());
  if (auto f = take_failure(Op::ReadDocument)) return std::unexpected(*f);
  PolicyDocument out;
  auto doc = documents_.find(hive);
  // An absent document and one without the requested keys both read as empty; policy_key_exists
  // tells them apart.
  if (doc == documents_.end()) return out;
  for (const auto& key : keys) {
    if (auto found = doc->second.find(key); found != doc->second.end()) out.insert_or_assign(key, found->second);
  }
  return out;
}

StoreResult<void> FakeConfigStore::write_policy_values(PolicyHive hive, PolicyTarget target,
                                                       const PolicyValues& values) {
  std::lock_guard lock(mutex_);
  if (auto c = check(hive, target); !c) return std::unexpected(c.error());
  if (auto f = take_failure(Op::Write)) return std::unexpected(*f);
  // Indexing creates the document if needed, so even an empty set of values makes the hive exist
  // and counts as a write. Values merge by name, and names not mentioned keep what they had.
  auto& doc = documents_[hive];
  for (const auto& [name, value] : values) doc.insert_or_assign(name, value);
  ++writes_;
  return {};
}

StoreResult<std::size_t> FakeConfigStore::delete_policy_values(PolicyHive hive, PolicyTarget target,
                                                               const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (auto c = check(hive, target); !c) return std::unexpected(c.error());
  if (auto f = take_failure(Op::Delete)) return std::unexpected(*f);
  auto doc = documents_.find(hive);
  if (doc == documents_.end()) return std::size_t{0};
  std::size_t removed = 0;
  // Each erase adds what it really removed, so asking for "a" twice when it is present once gives
  // 1.
  for (const auto& key : keys) removed += doc->second.erase(key);
  // A delete that finds nothing is not counted as a write. The document itself stays, even when
  // its last value goes.
  if (removed > 0) ++writes_;
  return removed;
}

StoreResult<std::filesystem::path> FakeConfigStore::policy_document_path(PolicyHive hive, PolicyTarget target) {
  std::lock_guard lock(mutex_);
  if (auto c = check(hive, target); !c) return std::unexpected(c.error());
  if (auto f = take_failure(Op::DocumentPath)) return std::unexpected(*f);
  return fake_path(hive);
}

// Has no Op of its own, so fail_next cannot make it fail.
StoreResult<std::optional<std::string>> FakeConfigStore::read_bridge_policy(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = bridge_.find(key);
  if (found == bridge_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(found->second);
}

std::optional<PolicyDocument> FakeConfigStore::document(PolicyHive hive) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find(hive);
  if (found == documents_.end()) return std::nullopt;
  return found->second;
}

// Replaces the whole document instead of merging, and leaves writes_ alone so that test setup does
// not show up in the count.
void FakeConfigStore::set_document(PolicyHive hive, PolicyDocument doc) {
  std::lock_guard lock(mutex_);
  documents_[hive] = std::move(doc);
}

void FakeConfigStore::set_managed_value(const std::string& key, std::string text) {
  std::lock_guard lock(mutex_);
  managed_[key] = std::move(text);
}

void FakeConfigStore::set_bridge_policy(const std::string& key, std::string text) {
  std::lock_guard lock(mutex_);
  bridge_[key] = std::move(text);
}

void FakeConfigStore::set_user_path_available(bool available) {
  std::lock_guard lock(mutex_);
  user_path_ = available;
}

// Queued failures add up: two for Op::Write fail the next two writes that pass check, and the
// third goes through.
void FakeConfigStore::fail_next(Op op, ConfigStoreError error) {
  std::lock_guard lock(mutex_);
  failures_[op].push_back(std::move(error));
}

std::size_t FakeConfigStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace veltranquist_bridge::config::store::fake
