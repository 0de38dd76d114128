/*
 * Decides which signing key pin applies to the configured gateway, and writes an operator's pin to
 * the configuration. A lookup loads the configuration, reads the managed policy and hands both
 * pins to one resolver, which compares normalised gateway identities and yields pinned, stale or
 * not pinned. Failures travel beside these states as a TrustError, so an unreadable pin stays
 * distinct from an absent one. Writing validates the record first, then compares it with the
 * gateway in the document being edited.
 */
#include <veltranquist_bridge/config/trust.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/config/write_file.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::config::trust {

// The configured gateway is parsed before any pin is looked at, so an unparseable one is an error
// even when nothing is pinned.
std::expected<PinnedKeyState, TrustError> resolve_pinned_pubkey_state(const std::optional<TrustRecord>& policy,
                                                                      const std::optional<TrustRecord>& operator_pin,
                                                                      std::string_view configured_gateway) {
  auto configured = VQ_TRY(GatewayIdentity::parse(configured_gateway));
  const std::optional<TrustRecord>& chosen = policy ? policy : operator_pin;
  if (!chosen) return NotPinned{};
  if (chosen->gateway == configured) {
    // Rebuilt so the key is checked now, only for the pin that is in effect.
    auto rebuilt = VQ_TRY(TrustRecord::create(configured_gateway, chosen->key.as_str(), chosen->source));
    return Pinned{std::move(rebuilt), !policy.has_value()};
  }
  // A managed pin for another gateway ends here, and the operator pin is not tried even if it
  // matches: with a policy for gateway A, an operator pin for B and B configured, the result is
  // Stale.
  if (policy) return Stale{policy->gateway, configured};
  obs::warn("bridge::config::trust",
            "operator pin names another gateway; it is not in effect for the configured gateway",
            {{"pinned_for", chosen->gateway.as_str()}, {"current", configured.as_str()}});
  return NotPinned{};
}

std::expected<PinnedKeyState, TrustError> pinned_pubkey_state_for(const Config& cfg,
                                                                  std::string_view configured_gateway,
                                                                  const PolicyReader& read_policy) {
  auto value = read_policy("manifestTrust");
  if (!value) return std::unexpected(TrustError{TrustError::Kind::Store, value.error()});
  std::optional<TrustRecord> policy;
  // An empty optional means no managed pin. A value that does not parse returns its error instead
  // of falling back to the operator pin.
  if (*value) {
    auto parsed = VQ_TRY(policy::parse_policy_trust(**value));
    policy = std::move(parsed);
  }
  std::optional<TrustRecord> operator_pin;
  if (cfg.sync && cfg.sync->trust) operator_pin = cfg.sync->trust;
  return resolve_pinned_pubkey_state(policy, operator_pin, configured_gateway);
}

std::expected<PinnedKeyState, TrustError> pinned_pubkey_state_for(const Config& cfg,
                                                                  std::string_view configured_gateway) {
  return pinned_pubkey_state_for(cfg, configured_gateway,
                                 [](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
                                   auto r = store::read_bridge_policy(key);
                                   if (!r) return std::unexpected(r.error().message());
                                   return *r;
                                 });
}

std::expected<PinnedKeyState, TrustError> pinned_pubkey_state() {
  auto cfg = Config::load();
  if (!cfg) return std::unexpected(TrustError{TrustError::Kind::Config, cfg.error().message()});
  return pinned_pubkey_state_for(*cfg, cfg->gateway());
}

// Stale and NotPinned both come back as an empty optional; a caller that must tell them apart
// needs pinned_pubkey_state.
std::expected<std::optional<std::string>, TrustError> pinned_pubkey() {
  auto state = VQ_TRY(pinned_pubkey_state());
  if (auto* p = std::get_if<Pinned>(&state)) return std::optional<std::string>(p->record.key.as_str());
  return std::optional<std::string>{};
}

bool no_pin_in_effect(const ConfigLoad& config) {
  if (!config) return false;
  auto state = pinned_pubkey_state_for(*config, config->gateway());
  return state && std::holds_alternative<NotPinned>(*state);
}

std::expected<void, TrustError> persist_pinned_pubkey(std::string_view gateway, std::string_view key) {
  // Key and gateway are checked before the edit starts, so a bad argument returns without calling
  // write::edit.
  auto record = VQ_TRY(TrustRecord::create(gateway, key, PinSource::Operator));
  std::string key_text(key);
  auto edited = write::edit([&](write::Document& doc) -> std::expected<void, write::ConfigWriteError> {
    // A `gateway_url` that is not a text anchors nothing: it is taken as the empty text.
    std::string configured;
    if (auto item = write::get(doc, {"gateway_url"}); !item) {
      configured = std::string(brand::get().default_gateway_url);
    } else if (item->as_string()) {
      configured = *item->as_string();
    }
    auto identity = GatewayIdentity::parse(configured);
    if (!identity)
      return std::unexpected(write::ConfigWriteError::GatewayUnparseable{configured, identity.error().message()});
    // Both sides are normalised, so a difference only in host case, default port or trailing
    // slashes is not a change. The configured value comes from the same document the pin goes
    // into, not from an earlier load.
    if (!(*identity == record.gateway))
      return std::unexpected(write::ConfigWriteError::GatewayChanged{record.gateway.as_str(), identity->as_str()});
    if (auto r = write::set(doc, {"sync", "trust", "gateway"}, record.gateway.as_str()); !r) return r;
    // The gateway is stored in its normalised form, the key exactly as passed in.
    if (auto r = write::set(doc, {"sync", "trust", "key"}, key_text); !r) return r;
    return write::set(doc, {"sync", "trust", "source"}, std::string("operator"));
  });
  if (!edited) return std::unexpected(TrustError{TrustError::Kind::Write, edited.error().message()});
  return {};
}

}  // namespace veltranquist_bridge::config::trust
