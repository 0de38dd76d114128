#pragma once
// An in-memory ConfigStore for tests of the modules above the store: documents
// per hive, effective values per key, the bridge's own domain, and failures
// that tests queue up.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <veltranquist_bridge/config/store.hpp>

namespace veltranquist_bridge::config::store::fake {

class FakeConfigStore final : public ConfigStore {
 public:
  enum class Op { Exists, ReadManaged, ReadManagedKeys, ReadDocument, Write, Delete, DocumentPath };

  FakeConfigStore() = default;

  [[nodiscard]] StoreResult<bool> policy_key_exists(PolicyHive hive, PolicyTarget target) override;
  [[nodiscard]] StoreResult<std::optional<std::string>> read_managed_policy(const std::string& key) override;
  [[nodiscard]] StoreResult<ManagedPolicyValues> read_managed_policy_keys(
      const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<PolicyDocument> read_policy_document(PolicyHive hive, PolicyTarget target,
                                                                 const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<void> write_policy_values(PolicyHive hive, PolicyTarget target,
                                                      const PolicyValues& values) override;
  [[nodiscard]] StoreResult<std::size_t> delete_policy_values(PolicyHive hive, PolicyTarget target,
                                                              const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<std::filesystem::path> policy_document_path(PolicyHive hive, PolicyTarget target) override;
  [[nodiscard]] StoreResult<std::optional<std::string>> read_bridge_policy(const std::string& key);

  // The hive's document; absent until written or set (a deleted-down document stays, empty).
  std::optional<PolicyDocument> document(PolicyHive hive) const;
  void set_document(PolicyHive hive, PolicyDocument doc);
  // Effective values of the Claude Desktop domain, as the preferences system answers.
  void set_managed_value(const std::string& key, std::string text);
  void set_bridge_policy(const std::string& key, std::string text);
  // Without a per-user path the User hive answers NoUserPolicyPath.
  void set_user_path_available(bool available);
  // The next call of `op` fails with `error` (queued in order).
  void fail_next(Op op, ConfigStoreError error);
  std::size_t writes() const;

 private:
  std::optional<ConfigStoreError> take_failure(Op op);
  [[nodiscard]] StoreResult<void> check(PolicyHive hive, PolicyTarget target);

  mutable std::mutex mutex_;
  std::map<PolicyHive, PolicyDocument> documents_;
  std::map<std::string, std::string> managed_;
  std::map<std::string, std::string> bridge_;
  std::map<Op, std::deque<ConfigStoreError>> failures_;
  bool user_path_ = true;
  std::size_t writes_ = 0;
};

}  // namespace veltranquist_bridge::config::store::fake
