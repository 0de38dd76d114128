#pragma once
// Whom a host warning concerns: one agent host, or the organisation's plugin
// folder. One byte: a host keeps its kind's number, the plugin folder is 255.
#include <cstdint>
#include <optional>
#include <string_view>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::host_sync::scope {

using veltranquist_models::HostKind;

class WarningScope {
 public:
  static constexpr std::uint8_t kOrgPlugins = 255;

  constexpr WarningScope(HostKind host) : code_(static_cast<std::uint8_t>(host)) {}  // NOLINT: a host is a scope
  static constexpr WarningScope org_plugins() { return WarningScope(kOrgPlugins); }

  constexpr bool is_org_plugins() const { return code_ == kOrgPlugins; }
  constexpr std::optional<HostKind> host() const {
    if (is_org_plugins()) return std::nullopt;
    return static_cast<HostKind>(code_);
  }
  constexpr std::uint8_t code() const { return code_; }

  // The host's id ("claude-code", ...) or "org-plugins".
  constexpr std::string_view as_str() const {
    return is_org_plugins() ? std::string_view("org-plugins")
                            : veltranquist_models::bridge::host::as_str(static_cast<HostKind>(code_));
  }

  friend constexpr bool operator==(WarningScope, WarningScope) = default;

 private:
  explicit constexpr WarningScope(std::uint8_t code) : code_(code) {}
  std::uint8_t code_;
};

void vq_json_write(veltranquist_json::Writer& w, const WarningScope& s);
void vq_json_read(veltranquist_json::tag<WarningScope>, const veltranquist_json::Value& v, WarningScope& out);

}  // namespace veltranquist_bridge::host_sync::scope

namespace veltranquist_bridge::host_sync {
using scope::WarningScope;
}
