#pragma once
// The running local proxy as its owners hold it: its port, statistics and
// context, its task owner and the orderly stop. Starting one is in
// proxy/server.hpp; Beast and Asio stay in server.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace veltranquist_bridge::tasks {
class TaskOwner;
}
namespace veltranquist_bridge::proxy {
struct ProxyStats;
struct ProxyContext;
}  // namespace veltranquist_bridge::proxy

namespace veltranquist_bridge::proxy::server {

class ServedProxy {
 public:
  ~ServedProxy();
  ServedProxy(const ServedProxy&) = delete;
  ServedProxy& operator=(const ServedProxy&) = delete;

  std::uint16_t port() const;
  const std::shared_ptr<ProxyStats>& stats() const;
  const ProxyContext& context() const;
  // The served proxy's own task owner: its background loops run here.
  tasks::TaskOwner& tasks();

  // Stops accepting and waits for open connections; true when every one
  // finished in time. Blocks its caller (never a runtime worker) for up to
  // `timeout`; after the accept loop ended it answers at once.
  bool drain(std::chrono::milliseconds timeout);
  bool drained() const;
  // "ServedProxy { tasks: .., port: 48217, stats: .., shutdown: .., drained: false }"
  std::string debug() const;

  struct Impl;
  explicit ServedProxy(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltranquist_bridge::proxy::server

namespace veltranquist_bridge::proxy {
using server::ServedProxy;
}
