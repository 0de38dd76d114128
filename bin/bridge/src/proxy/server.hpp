#pragma once
// Starting the local proxy: the bound listener, the accept loop with one task
// per connection (in a join set of its own), and the orderly stop that gives
// open connections a grace period (the running proxy is in proxy/served.hpp).
// Beast and Asio stay in server.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/proxy/connection_limits.hpp>
#include <veltranquist_bridge/proxy/served.hpp>
#include <veltranquist_bridge/proxy/services.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}
// The serve inputs hold these shared; their headers stay with the files that use them.
namespace veltranquist_bridge::proxy::token_cache {
class TokenCache;
}
namespace veltranquist_bridge::proxy::session {
class SessionContext;
}
namespace veltranquist_bridge::proxy::forward {
class Forwarder;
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

[[nodiscard]] fsutil::IoResult<std::unique_ptr<ServedProxy>> start_with_listener(std::shared_ptr<runtime::Runtime> rt,
                                                                                 Listener listener, ServeInputs inputs);

// Whether a connection error only means that the client went away.
bool is_peer_hangup(const boost::system::error_code& error);

}  // namespace veltranquist_bridge::proxy::server
