#include <veltranquist_bridge/auth/plugin_oauth/secret_service.hpp>

#include <dlfcn.h>

#include <libsecret/secret.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>

namespace veltranquist_bridge::auth::plugin_oauth::secret_store {

namespace {

// The entry points used, looked up once in the loaded library (GLib's own are
// reachable through it, as it depends on them).
struct Api {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  decltype(&g_cancellable_new) new_cancellable = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
};

// Loaded at most once per process and never unloaded: GLib keeps threads and
// types of its own once started.
const std::expected<Api, std::string>& api() {
  static const std::expected<Api, std::string> loaded = []() -> std::expected<Api, std::string> {
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(std::string("libsecret is not installed: ") + (why != nullptr ? why : "not found"));
    }
    Api a;
    bool complete = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      complete = complete && slot != nullptr;
    };
    bind(a.store, "secret_password_store_sync");
    bind(a.lookup, "secret_password_lookup_sync");
    bind(a.clear, "secret_password_clear_sync");
    bind(a.free_password, "secret_password_free");
    bind(a.free_error, "g_error_free");
    bind(a.new_cancellable, "g_cancellable_new");
    bind(a.cancel, "g_cancellable_cancel");
    bind(a.unref, "g_object_unref");
    if (!complete) return std::unexpected(std::string("libsecret lacks the password functions"));
    return a;
  }();
  return loaded;
}

// Generic secrets keyed by service and account, the form other tools use too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Takes the error, frees it, and answers its text.
std::string take_message(const Api& a, GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) a.free_error(error);
  return "Secret Service: " + text;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(const Api& api) : api_(api) {}

  Backend backend() const override { return Backend::SecretService; }

  std::expected<std::string, StoreError> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = api_.lookup(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(StoreError{StoreError::Kind::Failed, take_message(api_, error)});
    if (found == nullptr) return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
    std::string secret(found);
    api_.free_password(found);  // wipes the copy the library made
    return secret;
  }

  std::expected<void, StoreError> set(std::string_view service, std::string_view account,
                                      std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = s + " (" + a + ")";
    GError* error = nullptr;
    const gboolean stored = api_.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                       &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!stored) return std::unexpected(StoreError{StoreError::Kind::Failed, take_message(api_, error)});
    return {};
  }

  std::expected<void, StoreError> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = api_.clear(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(StoreError{StoreError::Kind::Failed, take_message(api_, error)});
    if (!removed) return std::unexpected(StoreError{StoreError::Kind::NotFound, {}});
    return {};
  }

 private:
  const Api& api_;
};

// GLib falls back to "$XDG_RUNTIME_DIR/bus" when no address is given; without
// either it would try to start a bus of its own, which a secret store must not.
bool has_session_bus(const environment::Environment& env) {
  if (env.dbus_session_bus_address && !env.dbus_session_bus_address->empty()) return true;
  if (!env.xdg_runtime_dir || env.xdg_runtime_dir->empty()) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(*env.xdg_runtime_dir) / "bus", ec);
}

}  // namespace

std::expected<std::shared_ptr<SecretStore>, std::string> open_secret_service(const environment::Environment& env,
                                                                             std::chrono::milliseconds answer_within) {
  if (!has_session_bus(env)) return std::unexpected(std::string("no D-Bus session bus"));
  const auto& loaded = api();
  if (!loaded) return std::unexpected(loaded.error());
  // An item nobody stores: the lookup answers nothing when a service runs and
  // fails when none answers (nor can be started) on the bus.
  // A bus whose daemon accepts but never answers (hung, or stopped) would hold
  // the lookup, and the command, forever; past the bound it is cancelled.
  const std::string service(brand::get().oauth_keychain_service);
  GCancellable* cancellable = loaded->new_cancellable();
  GError* error = nullptr;
  gchar* found = nullptr;
  {
    std::jthread deadline([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any woken;
      std::unique_lock lock(mu);
      woken.wait_for(lock, stop, answer_within, [] { return false; });
      if (!stop.stop_requested()) loaded->cancel(cancellable);
    });
    found = loaded->lookup(&kSchema, cancellable, &error, "service", service.c_str(), "account", "", nullptr);
  }
  loaded->unref(cancellable);
  if (error != nullptr) return std::unexpected(take_message(*loaded, error));
  if (found != nullptr) loaded->free_password(found);
  return std::make_shared<SecretServiceStore>(*loaded);
}

}  // namespace veltranquist_bridge::auth::plugin_oauth::secret_store
