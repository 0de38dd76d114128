/*
 * Names a key request for display and builds the JSON rows that answer one. The rows join the
 * statuses passed in with the providers of the locally cached profile, which is looked up through
 * a freshly loaded configuration on each call. Trouble with either local read is logged and leaves
 * the provider list empty; it does not fail the request.
 */
#include <veltranquist_bridge/gui/hosts/handlers/personal_keys.hpp>

#include <boost/json/array.hpp>

#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway/personal_keys.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::personal_keys {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::gui::hosts::handlers::personal_keys";
}  // namespace

std::string PersonalKeyOp::debug() const {
  if (const auto* s = std::get_if<Set>(&value)) return "Set { credential: " + s->credential.as_str() + " }";
  if (const auto* r = std::get_if<Remove>(&value)) return "Remove { credential: " + r->credential.as_str() + " }";
  return "List";
}

boost::json::array rows(const std::vector<veltranquist_models::bridge::profile::ProviderCredentialStatus>& statuses) {
  std::vector<veltranquist_models::bridge::profile::ProviderHealth> providers;
  auto config = config::Config::load();
  if (config) {
    auto cached = auth::profile_cache::load(*config);
    if (!cached) {
      obs::warn(kTarget, "no cached bridge profile; personal keys list no endpoints",
                {{"error", cached.error().message()}});
    } else if (*cached) {
      // The cache can be read without error and still hold no profile; that case logs nothing and
      // keeps providers empty.
      providers = (*cached)->providers;
    }
  } else {
    obs::warn(kTarget, "no cached bridge profile; personal keys list no endpoints",
              {{"error", config.error().message()}});
  }
  auto value = veltranquist_json::to_raw(gateway::personal_keys::personal_key_rows(statuses, providers));
  // The conversion must yield a JSON array, as as_array throws for any other kind. Moving out of
  // the local value avoids copying the rows.
  return std::move(value.as_array());
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::personal_keys
