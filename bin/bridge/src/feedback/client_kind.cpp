/*
 * Turns a host-kind text into its feedback client by way of the host kind; an absent or unknown
 * text gives none.
 */
#include <veltranquist_bridge/feedback/client_kind.hpp>

namespace veltranquist_bridge::feedback {

std::optional<veltranquist_models::feedback::EvaluatorClient> client_kind(std::string_view host) {
  auto kind = veltranquist_models::bridge::host::from_str(host);
  if (!kind) return std::nullopt;
  return veltranquist_models::feedback::from_host_kind(*kind);
}

std::optional<veltranquist_models::feedback::EvaluatorClient> optional_client_kind(
    std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  return client_kind(*host);
}

}  // namespace veltranquist_bridge::feedback
