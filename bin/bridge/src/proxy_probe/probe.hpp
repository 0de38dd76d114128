#pragma once
// Is anything answering HTTP on a configured proxy URL, and how fast? One
// blocking HEAD /healthz; never fails (every failure is part of the result).
// Also the loopback-host test of the proxy's request service and the check
// of an agent's configured port against the bound one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::verdict {
VQ_JSON_ENUM(ProxyProbeState, P{ProxyProbeState::Unknown, "unknown"}, P{ProxyProbeState::Unconfigured, "unconfigured"},
             P{ProxyProbeState::Listening, "listening"}, P{ProxyProbeState::Refused, "refused"},
             P{ProxyProbeState::Timeout, "timeout"}, P{ProxyProbeState::HttpError, "http-error"})
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::proxy_probe {

using verdict::ProxyProbeState;

struct ProxyHealth {
  std::optional<std::string> url;
  ProxyProbeState state = ProxyProbeState::Unknown;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::uint64_t probed_at_unix = 0;
  bool operator==(const ProxyHealth&) const = default;
};
// All six keys, absent values as null (merged into the desktop's records).
VQ_JSON_RECORD(ProxyHealth, opt("url", &ProxyHealth::url).with_null(), req("state", &ProxyHealth::state),
               opt("http_status", &ProxyHealth::http_status).with_null(),
               opt("latency_ms", &ProxyHealth::latency_ms).with_null(), opt("error", &ProxyHealth::error).with_null(),
               req("probed_at_unix", &ProxyHealth::probed_at_unix))

struct ProbeTimeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds read{1500};
  std::chrono::milliseconds write{1500};
};

// Blocks for up to the three time-outs; asynchronous callers run it on the
// blocking pool.
ProxyHealth probe(const std::optional<std::string>& url, const ProbeTimeouts& timeouts = {});

// A host name, or a Host header value with or without a port: "localhost"
// (any case), 127.0.0.0/8 or ::1. Not 0.0.0.0 nor IPv4-mapped forms.
bool host_is_loopback(std::string_view text);

struct ConfiguredPort {
  enum class Kind : std::uint8_t { SamePort, OtherPort, HostNotLoopback, UrlUnparseable };
  Kind kind;
  std::uint16_t port = 0;  // the URL's port (explicit or the scheme's); 0 when unparseable
  bool operator==(const ConfiguredPort&) const = default;
};
ConfiguredPort classify_configured_port(std::string_view url, std::uint16_t bound_port);

}  // namespace veltranquist_bridge::proxy_probe
