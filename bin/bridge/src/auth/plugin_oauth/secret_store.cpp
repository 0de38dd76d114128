/*
 * Implements the file, memory and failing secret stores and decides which store the process uses.
 * default_store hands out one shared object that forwards each call to a store picked on first
 * use: the Secret Service if it opens, else private files, else a store that fails every call. A
 * replacement must be installed through set_default_store before anything asks for the default.
 * The stores report a missing entry as NotFound and other trouble as Failed, a difference the
 * callers in plugin_oauth.cpp act on.
 */
#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>

#include <optional>

#include <veltranquist_bridge/auth/plugin_oauth/secret_service.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::auth::plugin_oauth::secret_store {

namespace {

// Puts the operation before the cause, as in "read secret: " followed by the I/O message.
StoreError failed(std::string what, const fsutil::IoError& e) {
  return {StoreError::Kind::Failed, what + ": " + e.message()};
}

// Guards g_default, which stays empty until a store is set or the default is first requested.
std::mutex g_default_mu;
std::shared_ptr<SecretStore> g_default;

}  // namespace

// For account "ab" and service "svc" the file is "svc.6162". get, set and remove all go through
// this name, so changing its form would hide secrets already saved.
std::filesystem::path FileSecretStore::item_path(std::string_view service, std::string_view account) const {
  return dir_ / (std::string(service) + "." + hash::hex_encode(account));
}

std::expected<std::string, StoreError> FileSecretStore::get(std::string_view service, std::string_view account) {
  auto text = fsutil::read_optional(item_path(service, account));
  if (!text) return std::unexpected(failed("read secret", text.error()));
  // Only an absent file is NotFound; an existing empty file yields an empty secret.
  if (!*text) return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
  return std::move(**text);
}

std::expected<void, StoreError> FileSecretStore::set(std::string_view service, std::string_view account,
                                                     std::string_view secret) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(StoreError{StoreError::Kind::Failed, "create " + dir_.string() + ": " + ec.message()});
  // Runs on every set, since create_directories leaves the mode of an existing folder alone and a
  // new one gets its mode from the umask. It comes before the write, so no secret is put into a
  // folder that could not be restricted.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  if (ec)
    return std::unexpected(StoreError{StoreError::Kind::Failed, "restrict " + dir_.string() + ": " + ec.message()});
  if (auto w = fsutil::atomic_write_0600(item_path(service, account), secret); !w)
    return std::unexpected(failed("write secret", w.error()));
  return {};
}

std::expected<void, StoreError> FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::error_code ec;
  // A missing file makes remove return false without setting ec, which is how NotFound is told
  // from a real failure.
  const bool removed = std::filesystem::remove(item_path(service, account), ec);
  if (ec) return std::unexpected(StoreError{StoreError::Kind::Failed, "remove secret: " + ec.message()});
  if (!removed) return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
  return {};
}

std::expected<std::string, StoreError> MemorySecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // The key is a pair, so service and account cannot run together and no separator is needed.
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
  return it->second;
}

std::expected<void, StoreError> MemorySecretStore::set(std::string_view service, std::string_view account,
                                                       std::string_view secret) {
  std::lock_guard lock(mu_);
  // Inserts a new entry or overwrites the earlier secret, as the interface requires.
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<void, StoreError> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
  return {};
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<std::filesystem::path> default_store_dir() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "secrets";
}

namespace {
// A store for a machine without a config folder: every call fails.
class NoStore final : public SecretStore {
 public:
  Backend backend() const override { return Backend::None; }
  std::expected<std::string, StoreError> get(std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  std::expected<void, StoreError> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  std::expected<void, StoreError> remove(std::string_view, std::string_view) override {
    return std::unexpected(none());
  }

 private:
  // Failed rather than NotFound: load_creds_at would take NotFound for an unprovisioned client and
  // hide that there is no store at all.
  static StoreError none() { return {StoreError::Kind::Failed, "no config folder for the secret store"}; }
};

// Chooses on the first call of any operation, once for the process.
class SessionStore final : public SecretStore {
 public:
  // Asking for the backend also forces the choice, including the attempt to reach the session bus.
  Backend backend() const override { return chosen().backend(); }
  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override {
    return chosen().get(service, account);
  }
  std::expected<void, StoreError> set(std::string_view service, std::string_view account,
                                      std::string_view secret) override {
    return chosen().set(service, account, secret);
  }
  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override {
    return chosen().remove(service, account);
  }

 private:
  // Const because backend() is, hence the mutable members. Threads that arrive during the first
  // choice wait in call_once and then share its result. The choice is not revisited: if the chosen
  // store later fails, the error goes to the caller and no other store is tried.
  SecretStore& chosen() const {
    std::call_once(once_, [this] { chosen_ = choose_store(*environment::current()); });
    return *chosen_;
  }
  mutable std::once_flag once_;
  mutable std::shared_ptr<SecretStore> chosen_;
};

}  // namespace

// Any reason for not opening the Secret Service leads to the fallback and is only logged. On a bus
// that does not answer, this can wait for the default limit of ten seconds.
std::shared_ptr<SecretStore> choose_store(const environment::Environment& env) {
  auto service = open_secret_service(env);
  if (service) return std::move(*service);
  obs::debug("bridge::auth::plugin-oauth", "no Secret Service; secrets go to the bridge's private files",
             {{"reason", service.error()}});
  auto dir = default_store_dir();
  // A failing store instead of a null pointer, so SessionStore can dereference the result without
  // a check.
  if (!dir) return std::make_shared<NoStore>();
  return std::make_shared<FileSecretStore>(*dir);
}

std::shared_ptr<SecretStore> default_store() {
  std::lock_guard lock(g_default_mu);
  // Building a SessionStore contacts nothing, so the lock is not held while the bus is probed.
  if (!g_default) g_default = std::make_shared<SessionStore>();
  return g_default;
}

bool set_default_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_default_mu);
  // Refuses once default_store has been called, even if that store has not made its choice yet,
  // because callers may already hold the shared object.
  if (g_default) return false;
  g_default = std::move(store);
  return true;
}

}  // namespace veltranquist_bridge::auth::plugin_oauth::secret_store
