/*
 * Derives a session id from a credential binding and a UTC date by hashing them into a name-based
 * UUID, so equal inputs give the same id and nothing has to be stored.
 */
#include <veltranquist_bridge/auth/session_identity.hpp>

#include <cstdio>

#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::auth::session_identity {

namespace {

const veltranquist_identifiers::Uuid& namespace_oid() {
  // Parsed once, on the first call; the dereference relies on this literal being a well-formed
  // UUID.
  static const auto oid = *veltranquist_identifiers::Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  return oid;
}

}  // namespace

veltranquist_identifiers::SessionId stable_session_id_for(const cache::CredentialBinding& binding,
                                                          std::string_view utc_date) {
  std::string name = binding.gateway + "|" + binding.digest + "|" + std::string(utc_date);
  auto uuid = veltranquist_identifiers::Uuid::new_v5(namespace_oid(), name);
  return veltranquist_identifiers::SessionId("sess_" + uuid.to_string());
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  // floor, unlike a truncating cast, also puts times before 1970 in the right day: one hour before
  // the epoch gives 1969-12-31, not 1970-01-01.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

veltranquist_identifiers::SessionId stable_session_id(const config::Config& config) {
  auto binding = cache::CredentialBinding::capture(config);
  if (!binding) return veltranquist_identifiers::SessionId::generate();
  return stable_session_id_for(*binding, utc_date(std::chrono::system_clock::now()));
}

}  // namespace veltranquist_bridge::auth::session_identity
