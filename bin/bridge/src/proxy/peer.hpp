#pragma once
// Who listens on a loopback port: this install's proxy, another install's,
// something else, or nothing. Blocking (a few seconds at most).
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <veltranquist_bridge/proxy/identity.hpp>

namespace veltranquist_bridge::proxy::peer {

struct OurInstall {
  identity::WhoAmI who;
};
struct OtherInstall {
  identity::WhoAmI who;
};
struct Unidentified {};
struct NoListener {};
using PeerIdentity = std::variant<OurInstall, OtherInstall, Unidentified, NoListener>;

struct ProbeTimeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds read{1500};
  std::chrono::milliseconds write{1500};
};

PeerIdentity probe_identity(std::uint16_t port, const identity::InstallId& ours, const ProbeTimeouts& timeouts = {});

// "OurInstall", "OtherInstall", "Unidentified", "NoListener".
std::string_view kind_name(const PeerIdentity& p);

}  // namespace veltranquist_bridge::proxy::peer
