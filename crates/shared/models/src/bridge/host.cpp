/*
 * Resolves host texts to kinds and tests whether a host list reaches a product.
 */
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_models::bridge::host {

std::expected<HostKind, UnknownHostKind> from_str(std::string_view text) {
  for (std::size_t i = 0; i < kHostKindTexts.size(); ++i) {
    // Both arrays share one order: "codex-cli" at index 3 yields kAllHostKinds[3],
    // HostKind::CodexCli.
    if (kHostKindTexts[i] == text) return kAllHostKinds[i];
  }
  return std::unexpected(UnknownHostKind{std::string(text)});
}

bool targeted_by(HostProduct p, const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    auto k = from_str(h);
    if (k && product(*k) == p) return true;
  }
  return false;
}

}  // namespace veltranquist_models::bridge::host
