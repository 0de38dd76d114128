#pragma once
// The values shared by the consumer-receipt records: content digests, the
// relative-path rule, the host a receipt is for, and the contract errors of
// those records.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/origin.hpp>

namespace veltranquist_models::feedback {

enum class FeedbackContractError : std::uint8_t { InvalidDigest, InvalidPath, IncompleteManifest, Bounds };

// "Expected a lowercase SHA-256 digest", "Invalid relative path", ...
std::string_view message(FeedbackContractError e);

// 64 characters, each 0-9 or a-f. Exists only in checked form.
class ContentDigest {
 public:
  [[nodiscard]] static std::expected<ContentDigest, FeedbackContractError> try_from(std::string_view text);

  const std::string& as_str() const noexcept { return text_; }

  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
  friend std::strong_ordering operator<=>(const ContentDigest&, const ContentDigest&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ContentDigest& d) { return out << d.text_; }

  // Only for record defaults before a read fills them in.
  ContentDigest() = default;

 private:
  explicit ContentDigest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
void vq_json_read(veltranquist_json::tag<ContentDigest>, const veltranquist_json::Value& v, ContentDigest& out);
void vq_json_write(veltranquist_json::Writer& w, const ContentDigest& d);

// 1 to 4,096 bytes; no backslash, colon or NUL; "/"-separated segments that are
// neither empty nor "." nor "..".
[[nodiscard]] std::expected<void, FeedbackContractError> validate_relative_path(std::string_view path);

// The agent host a receipt or a session belongs to. Declaration order is the
// sort order.
enum class EvaluatorClient : std::uint8_t { ClaudeCode, OpenCode, Codex, Hermes, ClaudeDesktop };
VQ_JSON_ENUM(EvaluatorClient, P{EvaluatorClient::ClaudeCode, "claude-code"}, P{EvaluatorClient::OpenCode, "open-code"},
             P{EvaluatorClient::Codex, "codex"}, P{EvaluatorClient::Hermes, "hermes"},
             P{EvaluatorClient::ClaudeDesktop, "claude-desktop"})

inline std::string_view as_str(EvaluatorClient c) { return veltranquist_json::enum_text(c); }
inline std::ostream& operator<<(std::ostream& os, EvaluatorClient c) { return os << as_str(c); }

EvaluatorClient from_host_kind(bridge::host::HostKind host);
// None for the client kinds that are no agent host: "pi", "other", "internal".
std::optional<EvaluatorClient> from_client_kind(origin::ClientKind kind);

}  // namespace veltranquist_models::feedback
