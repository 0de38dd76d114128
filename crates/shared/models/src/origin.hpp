#pragma once
// Which agent sent a request that reached the local proxy, told from the host it
// came through, markers inside its JSON body or its User-Agent header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_json/document.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_models::origin {

enum class ClientKind : std::uint8_t { ClaudeCode, ClaudeDesktop, Codex, OpenCode, Hermes, Pi, Other, Internal };

VQ_JSON_ENUM(ClientKind, P{ClientKind::ClaudeCode, "claude-code"}, P{ClientKind::ClaudeDesktop, "claude-desktop"},
             P{ClientKind::Codex, "codex"}, P{ClientKind::OpenCode, "opencode"}, P{ClientKind::Hermes, "hermes"},
             P{ClientKind::Pi, "pi"}, P{ClientKind::Other, "other"}, P{ClientKind::Internal, "internal"})

inline std::string_view as_str(ClientKind k) { return veltranquist_json::enum_text(k); }

ClientKind from_host_kind(HostKind host);

// By the exact (already lower-cased) product name of a User-Agent header.
std::optional<ClientKind> from_ua_product(std::string_view name);

// The first product of a User-Agent header.
struct UaProduct {
  std::string name;                    // ASCII-lower-cased, never empty
  std::optional<std::string> version;  // as written; absent when nothing follows "/"

  friend bool operator==(const UaProduct&, const UaProduct&) = default;
};

enum class NativeMarker : std::uint8_t {
  DesktopEntrypoint,
  CliEntrypoint,
  LegacyUserId,
  JsonUserId,
  CodexTurnMetadata
};

// The client a body marker stands for.
ClientKind client_kind(NativeMarker marker);

namespace classify {

std::optional<UaProduct> ua_product(std::optional<std::string_view> user_agent);

// The marker found in a raw request body; nothing for an empty body, one that is
// not JSON, or one without any marker.
std::optional<NativeMarker> native_marker(std::string_view body);
// The same for a body already parsed.
std::optional<NativeMarker> native_marker(const veltranquist_json::Document& body);

// A known host decides; otherwise a body marker; otherwise the User-Agent product.
std::optional<ClientKind> request(std::optional<HostKind> host, std::string_view body,
                                  std::optional<std::string_view> user_agent);

}  // namespace classify

}  // namespace veltranquist_models::origin
