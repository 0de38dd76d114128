/*
 * Derives tokens from the loopback secret and checks presented ones against them. A scope becomes
 * a short labelled text, and a keyed hash of that text is the token, so nothing needs to be stored
 * to verify one. HostTokens keeps the derived host tokens, to spare each lookup the hashing.
 */
#include <veltranquist_bridge/proxy/scoped_token.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

namespace veltranquist_bridge::proxy::scoped_token {

namespace {

// Hashing the secret first gives a key of 32 bytes whatever its length.
std::string derive(std::string_view secret_text, std::string_view message) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret_text.data()), secret_text.size(), key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
       &mac_len);
  OPENSSL_cleanse(key, sizeof key);
  std::string token = base64::encode_url_no_pad(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  // Wiped only after the encoding has read it; the returned string is the caller's to protect.
  OPENSSL_cleanse(mac, sizeof mac);
  return token;
}

// The prefix separates the two kinds of scope: a plugin whose id equals a host's name still gets
// another token. Changing these texts invalidates the tokens already handed out.
std::string message_of(const Scope& scope) {
  if (const auto* h = std::get_if<HostScope>(&scope))
    return "host:" + std::string(veltranquist_models::bridge::host::as_str(h->host));
  return "hook:" + std::string(std::get<HookScope>(scope).plugin.as_str());
}

}  // namespace

std::string token_for(std::string_view secret_text, const Scope& scope) {
  return derive(secret_text, message_of(scope));
}

std::string host_token(const ids::LoopbackSecret& secret, veltranquist_models::HostKind host) {
  return token_for(secret.expose(), HostScope{host});
}

std::string hook_token(const ids::LoopbackSecret& secret, const veltranquist_identifiers::PluginId& plugin) {
  return token_for(secret.expose(), HookScope{plugin});
}

bool verify(std::string_view presented, std::string_view secret_text, const Scope& scope) {
  return secret::constant_time_eq(presented, token_for(secret_text, scope));
}

// Position i holds the token of kinds[i], and match relies on the same order to turn a hit back
// into a host.
HostTokens::HostTokens(std::string_view secret_text) {
  const auto& kinds = veltranquist_models::bridge::host::kAllHostKinds;
  for (std::size_t i = 0; i < kinds.size(); ++i) tokens_[i] = token_for(secret_text, HostScope{kinds[i]});
}

HostTokens::~HostTokens() {
  // Copying is deleted, so these strings are the only ones this object has to wipe.
  for (auto& t : tokens_) OPENSSL_cleanse(t.data(), t.size());
}

std::optional<veltranquist_models::HostKind> HostTokens::match(std::string_view presented) const {
  const auto& kinds = veltranquist_models::bridge::host::kAllHostKinds;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (secret::constant_time_eq(presented, tokens_[i])) return kinds[i];
  return std::nullopt;
}

}  // namespace veltranquist_bridge::proxy::scoped_token
