/*
 * Renders the envelope and the user record as pretty JSON, with keys taken from their record
 * declarations.
 */
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_models::bridge::manifest {

std::string write_envelope(const SignedManifestEnvelope& envelope) {
  return veltranquist_json::to_string_pretty(envelope);
}

std::string write_user_info(const UserInfo& user) { return veltranquist_json::to_string_pretty(user); }

}  // namespace veltranquist_models::bridge::manifest
