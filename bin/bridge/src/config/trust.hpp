#pragma once
// Which manifest-signing pin is in effect for the configured gateway, and the
// operator's way to pin a key. A device-management pin wins over the operator's.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>

namespace veltranquist_bridge::config::trust {

struct Pinned {
  TrustRecord record;
  bool from_config = false;
};
struct Stale {
  GatewayIdentity pinned;
  GatewayIdentity configured;
};
struct NotPinned {};
using PinnedKeyState = std::variant<Pinned, Stale, NotPinned>;

[[nodiscard]] std::expected<PinnedKeyState, TrustError> resolve_pinned_pubkey_state(
    const std::optional<TrustRecord>& policy, const std::optional<TrustRecord>& operator_pin,
    std::string_view configured_gateway);

// Reads the managed "manifestTrust" value through this reader (the policy store
// in production, a fake in tests).
using PolicyReader = std::function<std::expected<std::optional<std::string>, std::string>(const std::string& key)>;

[[nodiscard]] std::expected<PinnedKeyState, TrustError> pinned_pubkey_state_for(const Config& cfg,
                                                                                std::string_view configured_gateway,
                                                                                const PolicyReader& read_policy);
[[nodiscard]] std::expected<PinnedKeyState, TrustError> pinned_pubkey_state_for(const Config& cfg,
                                                                                std::string_view configured_gateway);
[[nodiscard]] std::expected<PinnedKeyState, TrustError> pinned_pubkey_state();
// Whether a configuration that loaded has no pin for its gateway; a pin in effect,
// a stale one, or a state that cannot be read is not "no pin".
[[nodiscard]] bool no_pin_in_effect(const ConfigLoad& config);
[[nodiscard]] std::expected<std::optional<std::string>, TrustError> pinned_pubkey();

// Writes an operator pin into the configuration file under the edit lock.
[[nodiscard]] std::expected<void, TrustError> persist_pinned_pubkey(std::string_view gateway, std::string_view key);

}  // namespace veltranquist_bridge::config::trust
