#pragma once
// One pin of the manifest-signing key: the gateway it is bound to, the key, and
// where the pin came from.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::config::trust {

struct TrustError {
  enum class Kind {
    Config,
    Store,
    Write,
    GatewayUnparseable,
    GatewayShape,
    KeyEncoding,
    KeyLength,
    KeyInvalid,
    InvalidPolicy,
    GatewayInvalid,
    RecordEncode,
  };
  Kind kind;
  std::string detail;      // the carried error's text (Config, Store and Write: the whole text)
  std::size_t actual = 0;  // KeyLength

  std::string message() const;
};

// The normalised base URL of a gateway: the URL parser's normal form (lower-case
// scheme and host, dot segments resolved), default port dropped, no trailing "/".
class GatewayIdentity {
 public:
  GatewayIdentity() = default;
  [[nodiscard]] static std::expected<GatewayIdentity, TrustError> parse(std::string_view text);
  const std::string& as_str() const { return text_; }
  bool operator==(const GatewayIdentity&) const = default;

 private:
  std::string text_;
};

enum class PinSource { Policy, Operator };
VQ_JSON_ENUM(PinSource, P{PinSource::Policy, "policy"}, P{PinSource::Operator, "operator"})

struct TrustRecord {
  GatewayIdentity gateway;
  ids::PinnedPubKey key;
  PinSource source = PinSource::Policy;

  // Checks the key (Base64, 32 bytes, a curve point), then builds the identity.
  [[nodiscard]] static std::expected<TrustRecord, TrustError> create(std::string_view gateway, std::string_view key,
                                                                     PinSource source);
  bool operator==(const TrustRecord&) const = default;
};
VQ_JSON_RECORD(TrustRecord, req("gateway", &TrustRecord::gateway), req("key", &TrustRecord::key),
               req("source", &TrustRecord::source))

// Read as text and normalised; a failing text fails the read with the trust error.
void vq_json_read(veltranquist_json::tag<GatewayIdentity>, const veltranquist_json::Value& v, GatewayIdentity& out);
inline void vq_json_write(veltranquist_json::Writer& w, const GatewayIdentity& g) { w.string(g.as_str()); }

// The `[sync]` table of the configuration.
struct SyncConfig {
  std::optional<TrustRecord> trust;
};
VQ_JSON_RECORD(SyncConfig, opt("trust", &SyncConfig::trust))

namespace policy {
// Reads the managed "manifestTrust" value; the source is always Policy.
[[nodiscard]] std::expected<TrustRecord, TrustError> parse_policy_trust(std::string_view text);
}  // namespace policy

}  // namespace veltranquist_bridge::config::trust
