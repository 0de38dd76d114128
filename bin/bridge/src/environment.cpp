/*
 * Captures the process's environment variables into one constant snapshot that threads share. A
 * single table pairs variable names with fields, and both the capture and the lookup by name walk
 * it. While capturing, a root process that sudo started for another user gets that user's home in
 * place of root's, once the user database confirms who they are. Some names carry the brand's
 * prefix, so the brand has to be set before a capture or a lookup. A later install swaps the
 * snapshot; readers that hold the earlier one keep it alive and unchanged.
 */
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/machine_root.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/obs/filter.hpp>

namespace veltranquist_bridge::environment {

namespace {

// Hands each name and field to `f` until it returns true, then returns that field, or null when
// `f` accepted none. For a const Env the slot type becomes a pointer to const, so one table serves
// both forms of `slot`.
template <class Env, class F>
auto visit_slots(Env& env, F&& f) {
  using Slot = decltype(&env.home);
  const auto& b = brand::get();
  // Built anew at each call, so the prefixed names follow the brand current at that moment.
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

// Null until something is installed; `current` takes that null as its cue to capture.
std::atomic<std::shared_ptr<const Environment>>& installed() {
  static std::atomic<std::shared_ptr<const Environment>> slot;
  return slot;
}

// One entry of the user database through `lookup` (getpwnam_r or getpwuid_r).
template <class Lookup>
std::optional<Account> account_by(Lookup&& lookup) {
  // sysconf may give -1 for no fixed limit, and then the buffer starts at 1024 bytes.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. It doubles from 1024 up to 1 MiB; an
    // entry that does not fit even there counts as not found.
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The entry's pointers lead into `buf`, which ends with this call, so the texts are copied
    // out.
    return Account{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid, entry.pw_dir ? entry.pw_dir : ""};
  }
}

// A user id other than root's, written as sudo writes SUDO_UID.
std::optional<unsigned> user_uid(std::string_view text) {
  unsigned uid = 0;
  // The whole text must be digits: "1000" gives 1000, while "", "-1", "1000x", "0" and a number
  // too large for unsigned give none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || uid == 0) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<Account> account_named(const std::string& name) {
  return account_by([&](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buf, size, found);
  });
}

std::optional<Account> account_of(unsigned uid) {
  return account_by([&](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buf, size, found);
  });
}

bool lies_within(const std::string& path, const std::string& folder) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  std::filesystem::path f = std::filesystem::path(folder).lexically_normal();
  // "/root/" and "/root" name one folder.
  if (f.has_relative_path() && f.filename().empty()) f = f.parent_path();
  // Compared component by component, so "/root/.config" lies within "/root" but "/rooted" does
  // not. Symbolic links are not followed.
  auto [in_folder, in_path] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return in_folder == f.end();
}

SudoInvoker SudoInvoker::of_process() {
  SudoInvoker who;
  who.euid = ::geteuid();
  if (const char* v = std::getenv("SUDO_USER")) who.sudo_user = std::string(v);
  if (const char* v = std::getenv("SUDO_UID")) who.sudo_uid = std::string(v);
  // Leaving here keeps `account` and `root_home` empty, which `for_sudo_invoker` takes as nothing
  // to change.
  if (who.euid != 0 || !who.sudo_user || who.sudo_user->empty() || *who.sudo_user == "root" || !who.sudo_uid ||
      !user_uid(*who.sudo_uid))
    return who;
  // Only an absolute home is kept, because `lies_within` would find every path inside an empty
  // folder.
  if (auto root = account_of(0); root && root->home.starts_with('/')) who.root_home = std::move(root->home);
  who.account = account_named(*who.sudo_user);
  return who;
}

std::optional<Account> sudo_account(const SudoInvoker& who) {
  if (who.euid != 0 || !who.sudo_user || !who.sudo_uid || !who.account) return std::nullopt;
  const auto uid = user_uid(*who.sudo_uid);
  // SUDO_USER and SUDO_UID must name the same entry: a name whose entry has uid 1000 is refused
  // when SUDO_UID says 1001.
  if (!uid || *uid != who.account->uid || who.account->name != *who.sudo_user) return std::nullopt;
  if (!who.account->home.starts_with('/')) return std::nullopt;
  return who.account;
}

Environment for_sudo_invoker(Environment env, const SudoInvoker& who) {
  const auto account = sudo_account(who);
  if (!account || !who.root_home) return env;
  const auto in_root_home = [&](const std::optional<std::string>& v) {
    return v && !v->empty() && lies_within(*v, *who.root_home);
  };
  // With root's home "/root" and the account's "/home/dev", a HOME of "/root" becomes "/home/dev"
  // and one of "/srv/build" stays.
  if (!env.home || env.home->empty() || in_root_home(env.home)) env.home = account->home;
  // Cleared rather than moved: XDG_CONFIG_HOME=/root/.config ends up as if it had never been set.
  for (auto* base : {&env.xdg_config_home, &env.xdg_data_home, &env.xdg_cache_home, &env.xdg_state_home})
    if (in_root_home(*base)) base->reset();
  return env;
}

Environment Environment::from_process() {
  Environment env;
  // Returning false keeps the walk going through the whole table. A variable set to nothing is
  // stored as an empty text, distinct from an unset one.
  visit_slots(env, [](const std::string& name, std::optional<std::string>* slot) {
    if (const char* v = std::getenv(name.c_str())) *slot = std::string(v);
    return false;
  });
  return for_sudo_invoker(std::move(env), SudoInvoker::of_process());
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
  // Threads may capture at the same time, but only the first to publish wins; the others get the
  // winner's snapshot through `expected`. The strong form matters: a spurious failure would leave
  // `expected` null and return that.
  if (installed().compare_exchange_strong(expected, captured, std::memory_order_acq_rel)) return captured;
  return expected;
}

void install(Environment env) { install(std::make_shared<const Environment>(std::move(env))); }

void install(std::shared_ptr<const Environment> env) { installed().store(std::move(env), std::memory_order_release); }

}  // namespace veltranquist_bridge::environment

namespace veltranquist_bridge::machine_root {

SystemRoot current() {
  SystemRoot root;
  // An empty variable counts as unset and leaves the default root.
  if (const auto& r = environment::current()->system_root; r && !r->empty()) root.root = *r;
  return root;
}

}  // namespace veltranquist_bridge::machine_root
