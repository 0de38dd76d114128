#pragma once
// One temporary home for tests of signed-in behaviour: HOME and the XDG
// folders under a private folder (and no session bus), the brand's
// configuration variable pointed at the usual place inside it, no PAT
// variable, a local test gateway, a runtime and the shared HTTPS client.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <vq_test_gateway/gateway.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::home_test {

namespace fs = std::filesystem;
using fsutil_test::ScopedEnv;
using fsutil_test::TempDir;

struct TempHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv state_home{"XDG_STATE_HOME", (dir.path() / "state").string()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").string()};
  // No session bus: secrets never reach the machine's own keyring.
  ScopedEnv session_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
  ScopedEnv config_var{brand::get().env("CONFIG"), std::nullopt};
  ScopedEnv pat_var{brand::get().env("PAT"), std::nullopt};
  std::optional<vq_test_gateway::Gateway> gateway_slot;
  std::shared_ptr<runtime::Runtime> rt;
  std::optional<gateway::http::Client> http;

  // The gateway and the runtime start after the environment is in place, so a
  // test that first moves into a private network namespace passes
  // `start = false` and calls start() afterwards.
  explicit TempHome(bool start_now = true) {
    if (start_now) start();
  }
  ~TempHome() {
    http.reset();
    if (rt) rt->shutdown();
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  void start() {
    gateway_slot.emplace();
    rt = runtime::Runtime::build({.workers = 2, .blocking_threads = 2}).value();
    http.emplace(gateway::build_http_client(runtime::executor(*rt)));
  }

  vq_test_gateway::Gateway& gw() { return *gateway_slot; }
  std::string origin() { return gw().origin(); }
  gateway::GatewayClient client(std::optional<std::string> base = std::nullopt) {
    return gateway::GatewayClient(base.value_or(origin()), *http);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }

  fs::path config_dir() const { return dir.path() / "config" / std::string(brand::get().short_name); }
  fs::path config_file() const { return config_dir() / std::string(brand::get().config_file_name); }
  fs::path pat_file() const { return config_dir() / std::string(brand::get().pat_file_name); }
  fs::path metadata_dir() const { return config::paths::dirs::bridge_metadata_dir().value(); }

  // Writes the configuration file (creating its folder).
  void write_config(const std::string& text) const {
    fs::create_directories(config_dir());
    fsutil_test::spit(config_file(), text);
  }
  config::Config load_config() const { return config::Config::load().value(); }
};

}  // namespace veltranquist_bridge::home_test
