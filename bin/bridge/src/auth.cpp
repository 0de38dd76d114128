#include <veltranquist_bridge/auth.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::auth {

bool has_credential_source(const config::Config& config) {
  const auto var = brand::get().env("PAT");
  if (const char* value = std::getenv(var.c_str())) {
    if (value[0] != '\0' && providers::pat::is_valid_utf8(value)) return true;
  }
  if (config.pat && config.pat->file) {
    std::error_code ec;
    if (std::filesystem::exists(fsutil::expand_tilde(*config.pat->file), ec)) return true;
  }
  return config.session_enabled();
}

std::string ChainError::message() const {
  if (const auto* p = providers()) {
    std::string joined;
    for (std::size_t i = 0; i < p->failures.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += p->failures[i];
    }
    return "credential providers failed: " + joined;
  }
  if (const auto* c = cache()) return "credential cache: " + c->error.message();
  return "no credential source succeeded";
}

ExitReport ChainError::exit_report() const {
  if (none_succeeded()) {
    return {5, "no credential available; run `" + std::string(brand::get().slug) + " login <" +
                   std::string(providers::pat::kLivePatPrefix) + "...>` first"};
  }
  if (const auto* p = providers(); p && !p->terminal) return {10, "transient auth failure: " + message()};
  return {1, message()};
}

}  // namespace veltranquist_bridge::auth
