#include <veltranquist_bridge/ids.hpp>

#include <utility>

#include <openssl/crypto.h>

namespace veltranquist_bridge::ids {

std::string BearerToken::redacted() const {
  if (token_.size() <= 16) return "***";
  return token_.substr(0, 8) + "..." + token_.substr(token_.size() - 4);
}

std::string BearerToken::debug() const { return "BearerToken(" + redacted() + ")"; }

// A moved-from string that was short keeps its bytes in its own buffer, so
// every move wipes the source afterwards.
LoopbackSecret::LoopbackSecret(LoopbackSecret&& other) noexcept : secret_(std::move(other.secret_)) { other.wipe(); }

LoopbackSecret& LoopbackSecret::operator=(const LoopbackSecret& other) {
  if (this != &other) {
    wipe();
    secret_ = other.secret_;
  }
  return *this;
}

LoopbackSecret& LoopbackSecret::operator=(LoopbackSecret&& other) noexcept {
  if (this != &other) {
    wipe();
    secret_ = std::move(other.secret_);
    other.wipe();
  }
  return *this;
}

LoopbackSecret::~LoopbackSecret() { wipe(); }

std::string LoopbackSecret::into_inner() {
  std::string out = std::move(secret_);
  wipe();
  return out;
}

void LoopbackSecret::wipe() noexcept {
  // Growing to the capacity never reallocates and makes every byte of the
  // buffer, including any left beyond the old length, part of the string.
  secret_.resize(secret_.capacity());
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.clear();
}

}  // namespace veltranquist_bridge::ids
