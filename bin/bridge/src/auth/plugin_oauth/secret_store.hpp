#pragma once
// Where the plugin OAuth client's secret lives: the operating system's
// credential store (on Linux the session's Secret Service), else a store of
// the bridge's own, one private file per service and account. Tests use the
// in-memory store.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltranquist_bridge::environment {
struct Environment;
}

namespace veltranquist_bridge::auth::plugin_oauth::secret_store {

struct StoreError {
  enum class Kind { NotFound, Failed };
  Kind kind = Kind::Failed;
  std::string detail;
  bool not_found() const { return kind == Kind::NotFound; }
  std::string message() const { return kind == Kind::NotFound ? "no matching entry found in secure storage" : detail; }
};

// Which kind of store holds the secrets.
enum class Backend {
  SecretService,  // the operating system's credential store, over the session bus
  File,           // the bridge's private files
  Memory,         // this process's memory only
  None,           // no store: every call fails
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual Backend backend() const = 0;
  [[nodiscard]] virtual std::expected<std::string, StoreError> get(std::string_view service,
                                                                   std::string_view account) = 0;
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
  Backend backend() const override { return Backend::File; }
  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override;
  std::expected<void, StoreError> set(std::string_view service, std::string_view account,
                                      std::string_view secret) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override;
  std::filesystem::path item_path(std::string_view service, std::string_view account) const;

 private:
  std::filesystem::path dir_;
};

class MemorySecretStore final : public SecretStore {
 public:
  Backend backend() const override { return Backend::Memory; }
  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override;
  std::expected<void, StoreError> set(std::string_view service, std::string_view account,
                                      std::string_view secret) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// "{config dir}/{brand}/secrets"; none without a config folder.
std::optional<std::filesystem::path> default_store_dir();
// The Secret Service when the session offers one, else the file store in the
// bridge's private folder (or no store without a config folder).
std::shared_ptr<SecretStore> choose_store(const environment::Environment& env);
// The process's store: the one set first, else the one `choose_store` picks
// for the process's environment when a secret is first asked for (never at
// start-up: most commands never touch a secret).
std::shared_ptr<SecretStore> default_store();
// Takes effect only before the first use; returns whether it did.
bool set_default_store(std::shared_ptr<SecretStore> store);

}  // namespace veltranquist_bridge::auth::plugin_oauth::secret_store
