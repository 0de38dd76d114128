#pragma once
// Value types for keys, tokens and secrets. The secret-bearing ones have no
// stream or format output, so a value cannot reach a log line by accident;
// code that must send the value asks for it with expose().
#include <memory>
#include <string>
#include <string_view>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::ids {

// Base64 text of a pinned Ed25519 public key, kept exactly as given. Not secret.
class PinnedPubKey {
 public:
  PinnedPubKey() = default;
  explicit PinnedPubKey(std::string text) : text_(std::move(text)) {}
  const std::string& as_str() const { return text_; }
  bool operator==(const PinnedPubKey&) const = default;

 private:
  std::string text_;
};

class BearerToken {
 public:
  explicit BearerToken(std::string token) : token_(std::move(token)) {}
  const std::string& expose() const { return token_; }
  // "***" for 16 characters or fewer, else the first 8 and last 4 around "...".
  std::string redacted() const;
  // "BearerToken({redacted})".
  std::string debug() const;
  bool operator==(const BearerToken&) const = default;

 private:
  std::string token_;
};

// The loopback proxy secret; its memory is zeroed when the value is dropped.
class LoopbackSecret {
 public:
  LoopbackSecret() = default;
  explicit LoopbackSecret(std::string secret) : secret_(std::move(secret)) {}
  LoopbackSecret(const LoopbackSecret& other) : secret_(other.secret_) {}
  LoopbackSecret(LoopbackSecret&& other) noexcept;
  LoopbackSecret& operator=(const LoopbackSecret& other);
  LoopbackSecret& operator=(LoopbackSecret&& other) noexcept;
  ~LoopbackSecret();

  const std::string& expose() const { return secret_; }
  bool empty() const { return secret_.empty(); }
  // Moves the text out; the wrapper is left empty.
  std::string into_inner();
  bool operator==(const LoopbackSecret& other) const { return secret_ == other.secret_; }

 private:
  void wipe() noexcept;
  std::string secret_;
};

// The loopback secret as the proxy's request handlers share it; the text is
// zeroed when the last holder lets go.
class ProxySecret {
 public:
  explicit ProxySecret(LoopbackSecret secret) : shared_(std::make_shared<const LoopbackSecret>(std::move(secret))) {}
  const std::string& expose() const { return shared_->expose(); }
  long holders() const { return shared_.use_count(); }

 private:
  std::shared_ptr<const LoopbackSecret> shared_;
};

// A personal access token.
class PatToken {
 public:
  explicit PatToken(std::string token) : token_(std::move(token)) {}
  const std::string& expose() const { return token_; }
  bool operator==(const PatToken&) const = default;

 private:
  std::string token_;
};

// Read and written as the plain Base64 string.
inline void vq_json_read(veltranquist_json::tag<PinnedPubKey>, const veltranquist_json::Value& v, PinnedPubKey& out) {
  if (!v.is_string()) v.invalid_type("a string");
  out = PinnedPubKey(std::string(v.str()));
}
inline void vq_json_write(veltranquist_json::Writer& w, const PinnedPubKey& k) { w.string(k.as_str()); }

}  // namespace veltranquist_bridge::ids
