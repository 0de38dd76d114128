/*
 * Writes a credential status as bare members, opening and closing no object, so the caller must
 * already be inside one.
 */
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_models::bridge::profile {

void write_flattened(veltranquist_json::Writer& w, const ProviderCredentialStatus& status) {
  constexpr auto desc = vq_json_record(veltranquist_json::tag<ProviderCredentialStatus>{});
  constexpr std::size_t n = desc.size;
  veltranquist_json::detail::write_fields(w, status, std::make_index_sequence<n>{});
}

}  // namespace veltranquist_models::bridge::profile
