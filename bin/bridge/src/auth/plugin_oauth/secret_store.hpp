#pragma once
// Where the plugin OAuth client's secret lives: the operating system's
// credential store on macOS; on this platform a store of the bridge's own,
// one private file per service and account. Tests use the in-memory store.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltranquist_bridge::auth::plugin_oauth::secret_store {

struct StoreError {
  enum class Kind { NotFound, Failed };
  Kind kind = Kind::Failed;
  std::string detail;
  bool not_found() const { return kind == Kind::NotFound; }
  std::string message() const { return kind == Kind::NotFound ? "no matching entry found in secure storage" : detail; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) = 0;
  // Replaces any earlier secret of that service and account.
  [[nodiscard]] virtual std::expected<void, StoreError> set(std::string_view service, std::string_view account,
                                                            std::string_view secret) = 0;
  // NotFound when there was nothing to remove.
  [[nodiscard]] virtual std::expected<void, StoreError> remove(std::string_view service, std::string_view account) = 0;
};

// One file per item, mode 0600, in a folder of mode 0700; the account is
// hex-encoded in the file name so no account text can name another path.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override;
  std::expected<void, StoreError> set(std::string_view service, std::string_view account, std::string_view secret) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override;
  std::filesystem::path item_path(std::string_view service, std::string_view account) const;

 private:
  std::filesystem::path dir_;
};

class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override;
  std::expected<void, StoreError> set(std::string_view service, std::string_view account, std::string_view secret) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// "{config dir}/{brand}/secrets"; none without a config folder.
std::optional<std::filesystem::path> default_store_dir();
// The process's store: the one set first, else (on first use) the file store
// in the bridge's private folder.
std::shared_ptr<SecretStore> default_store();
// Takes effect only before the first use; returns whether it did.
bool set_default_store(std::shared_ptr<SecretStore> store);

}  // namespace veltranquist_bridge::auth::plugin_oauth::secret_store
