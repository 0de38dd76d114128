#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/machine_root.hpp>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/obs/filter.hpp>

namespace veltranquist_bridge::environment {

namespace {

template <class Env, class F>
auto visit_slots(Env& env, F&& f) {
  using Slot = decltype(&env.home);
  const auto& b = brand::get();
  const struct {
    std::string name;
    Slot slot;
  } slots[] = {
      {"HOME", &env.home},
      {"XDG_CONFIG_HOME", &env.xdg_config_home},
      {"XDG_DATA_HOME", &env.xdg_data_home},
      {"XDG_CACHE_HOME", &env.xdg_cache_home},
      {"XDG_STATE_HOME", &env.xdg_state_home},
      {"XDG_RUNTIME_DIR", &env.xdg_runtime_dir},
      {"USERPROFILE", &env.user_profile},
      {"CLAUDE_CONFIG_DIR", &env.claude_config_dir},
      {"CODEX_HOME", &env.codex_home},
      {"CODEX_SYSTEM_CONFIG", &env.codex_system_config},
      {"HERMES_HOME", &env.hermes_home},
      {"USER", &env.user},
      {"PATH", &env.path},
      {"APPDATA", &env.appdata},
      {"LANG", &env.lang},
      {"__CFBundleIdentifier", &env.bundle_identifier},
      {std::string(obs::filter::kFilterVariable), &env.log_filter},
      {"DBUS_SESSION_BUS_ADDRESS", &env.dbus_session_bus_address},
      {b.env("CONFIG"), &env.config_file},
      {b.env("PAT"), &env.pat},
      {b.env("ORG_PLUGINS_SYSTEM"), &env.org_plugins_system},
      {b.env("SYSTEM_ROOT"), &env.system_root},
      {b.env("LOG_FORMAT"), &env.log_format},
      {b.env("EGRESS_ALLOWED_HOSTS"), &env.egress_allowed_hosts},
      {b.env("WEBVIEW"), &env.webview},
  };
  for (const auto& s : slots)
    if (f(s.name, s.slot)) return s.slot;
  return Slot{nullptr};
}

std::atomic<std::shared_ptr<const Environment>>& installed() {
  static std::atomic<std::shared_ptr<const Environment>> slot;
  return slot;
}

std::optional<std::string> home_of(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return std::nullopt;
  return std::string(pw->pw_dir);
}

// A user id other than root's, written as sudo writes SUDO_UID.
std::optional<unsigned> user_uid(std::string_view text) {
  unsigned uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || uid == 0) return std::nullopt;
  return uid;
}

bool sets_a_base_folder(const Environment& env) {
  return env.xdg_config_home || env.xdg_data_home || env.xdg_state_home || env.xdg_cache_home;
}

}  // namespace

std::optional<std::string> sudo_invoker_home(const Environment& env, const SudoInvoker& who) {
  if (who.euid != 0 || !who.sudo_uid || !who.user_home || !who.root_home) return std::nullopt;
  if (!user_uid(*who.sudo_uid)) return std::nullopt;
  if (env.home && *env.home != *who.root_home) return std::nullopt;
  if (sets_a_base_folder(env)) return std::nullopt;
  return who.user_home;
}

Environment Environment::from_process() {
  Environment env;
  visit_slots(env, [](const std::string& name, std::optional<std::string>* slot) {
    if (const char* v = std::getenv(name.c_str())) *slot = std::string(v);
    return false;
  });
  // The user database is asked only for a process sudo started as root.
  const char* sudo_uid = ::geteuid() == 0 ? std::getenv("SUDO_UID") : nullptr;
  const auto uid = sudo_uid != nullptr && !sets_a_base_folder(env) ? user_uid(sudo_uid) : std::nullopt;
  if (uid) {
    const SudoInvoker who{0, std::string(sudo_uid), home_of(0), home_of(*uid)};
    if (auto home = sudo_invoker_home(env, who)) env.home = std::move(home);
  }
  return env;
}

std::optional<std::string>* Environment::slot(std::string_view name) {
  return visit_slots(*this, [name](const std::string& n, std::optional<std::string>*) { return n == name; });
}

const std::optional<std::string>* Environment::slot(std::string_view name) const {
  return visit_slots(*this, [name](const std::string& n, const std::optional<std::string>*) { return n == name; });
}

std::shared_ptr<const Environment> current() {
  auto env = installed().load(std::memory_order_acquire);
  if (env) return env;
  auto captured = std::make_shared<const Environment>(Environment::from_process());
  std::shared_ptr<const Environment> expected;
  if (installed().compare_exchange_strong(expected, captured, std::memory_order_acq_rel)) return captured;
  return expected;
}

void install(Environment env) { install(std::make_shared<const Environment>(std::move(env))); }

void install(std::shared_ptr<const Environment> env) { installed().store(std::move(env), std::memory_order_release); }

}  // namespace veltranquist_bridge::environment

namespace veltranquist_bridge::machine_root {

SystemRoot current() {
  SystemRoot root;
  if (const auto& r = environment::current()->system_root; r && !r->empty()) root.root = *r;
  return root;
}

}  // namespace veltranquist_bridge::machine_root
