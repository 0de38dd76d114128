/*
 * Looks up API families by tag and back through the enum table beside the class, and adds or
 * removes the long-context suffix of a model id.
 */
#include <veltranquist_models/providers.hpp>

namespace veltranquist_models::providers {

std::optional<ClientFamily> ClientFamily::from_tag(std::string_view tag) {
  return veltranquist_json::enum_from_text<ClientFamily>(tag);
}

std::string_view ClientFamily::tag() const { return veltranquist_json::enum_text(*this); }

std::string without_context_variant(std::string_view model_id) {
  if (model_id.ends_with(kContextVariantSuffix)) model_id.remove_suffix(kContextVariantSuffix.size());
  return std::string(model_id);
}

std::string with_context_variant(std::string_view model_id) {
  // Stripping first makes repeated calls stable: "m[1m]" becomes "m" and then "m[1m]" again.
  return without_context_variant(model_id) + std::string(kContextVariantSuffix);
}

}  // namespace veltranquist_models::providers
