/*
 * Gives a loop test one object holding a live gateway, a runtime and a task owner, plus a poll
 * helper for waiting on background work. A test builds the harness, hands its loop to start, then
 * polls request or bearer counts until they reach what it expects. The token source shares two
 * atomics with the test, so sign-in can be switched off while the loop runs. Teardown lets the
 * loop go before the runtime it runs on.
 */
#pragma once
// Fixtures of the proxy's background-loop tests: a runtime, the local test
// gateway, an HTTP client, a token cache whose bearers are minted locally,
// and a task owner that runs the loop under test until the fixture goes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>

#include <vq_test_gateway/gateway.hpp>

namespace veltranquist_bridge::loop_test {

// Polls `done` until it holds or `limit` passes; the last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts and a limit of zero still gets one check.
  return done();
}

struct LoopHarness {
  vq_test_gateway::Gateway gateway;
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::build({.workers = 2, .blocking_threads = 2}).value();
  std::shared_ptr<const gateway::http::Client> client =
      std::make_shared<const gateway::http::Client>(gateway::build_http_client(runtime::executor(*rt)));
  std::shared_ptr<std::atomic<int>> bearers = std::make_shared<std::atomic<int>>(0);
  // Set to make the next bearers fail with this text.
  std::shared_ptr<std::atomic<bool>> signed_out = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<proxy::TokenCache> cache;
  config::runtime::SharedRuntime runtime_config;
  std::optional<tasks::TaskOwner> owner;

  explicit LoopHarness(std::string gateway_suffix = "") {
    proxy::token_cache::Options o;
    o.capture = [] { return auth::cache::CredentialBinding{"gw", "digest"}; };
    cache = std::make_shared<proxy::TokenCache>(
        rt,
        [n = bearers, out = signed_out](std::uint64_t)
            -> proxy::token_cache::Task<std::expected<proxy::token_cache::HelperOutput, proxy::forward::ForwardError>> {
          if (out->load()) co_return std::unexpected(proxy::TokenCache::sign_in_required_error());
          proxy::token_cache::HelperOutput h;
          // fetch_add returns the old count, so the first bearer is jwt-1 and the second jwt-2; a
          // changed number shows that a new token was minted.
          h.token = "jwt-" + std::to_string(n->fetch_add(1) + 1);
          h.ttl = 3600;
          co_return h;
        },
        o);
    runtime_config = point_at(gateway.origin() + gateway_suffix);
    owner.emplace(rt, [](tasks::ActivityLevel, std::string) {});
  }
  ~LoopHarness() {
    // The order matters: the owner goes before the client and cache its loop may use, and the
    // runtime shuts down after them. The gateway, declared first, is destroyed last.
    owner.reset();
    client.reset();
    cache.reset();
    rt->shutdown();
  }
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;

  static config::runtime::SharedRuntime point_at(std::string url) {
    return std::make_shared<config::runtime::SharedRuntimeConfig>(
        std::make_shared<const config::runtime::RuntimeConfig>(config::runtime::RuntimeConfig{std::move(url)}));
  }
  void start(runtime::Task<void> loop) { owner->spawn(std::move(loop)); }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }
  // Compares leading text, so the prefix /v1 also counts a request to /v10.
  std::size_t requests_under(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests())
      if (r.target.starts_with(prefix)) ++n;
    return n;
  }
  // Needs the whole target to be equal, so the same path with a query string is not counted.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests())
      if (r.target == path) ++n;
    return n;
  }
};

}  // namespace veltranquist_bridge::loop_test
