#pragma once
// The running local proxy: the bound listener, the accept loop with one task
// per connection (in a join set of its own), and the orderly stop that gives
// open connections a grace period. Beast and Asio stay in server.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/proxy/connection_limits.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}
namespace veltranquist_bridge::tasks {
class TaskOwner;
}

namespace veltranquist_bridge::proxy::server {

// A TCP listener bound on 127.0.0.1; nothing is accepted until the server runs.
class Listener {
 public:
  [[nodiscard]] static fsutil::IoResult<Listener> bind(runtime::Runtime& rt, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  [[nodiscard]] fsutil::IoResult<std::uint16_t> local_port() const;

  struct Impl;
  std::unique_ptr<Impl> impl;

 private:
  Listener();
};

// "{which} client build failed: {source}"
struct ClientBuildError {
  std::string which;  // "upstream" or "stream"
  std::string source;
  std::string message() const { return which + " client build failed: " + source; }
};

struct ServeInputs {
  ids::LoopbackSecret secret;
  ProxyServices services;
  config::runtime::SharedRuntime runtime_config;
  std::shared_ptr<token_cache::TokenCache> token_cache;
  std::shared_ptr<session::SessionContext> session;
  // None: the forwarder of this build.
  std::shared_ptr<const forward::Forwarder> forwarder;
  // How long open connections may run on once the server stops.
  std::chrono::milliseconds connection_grace{std::chrono::seconds(5)};
  ConnectionLimits limits;
};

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

[[nodiscard]] fsutil::IoResult<std::unique_ptr<ServedProxy>> start_with_listener(std::shared_ptr<runtime::Runtime> rt,
                                                                                 Listener listener, ServeInputs inputs);

// Whether a connection error only means that the client went away.
bool is_peer_hangup(const boost::system::error_code& error);

}  // namespace veltranquist_bridge::proxy::server

namespace veltranquist_bridge::proxy {
using server::ServedProxy;
}
