/*
 * Compares what is recorded on disk with what this process would use: the configuration text, the
 * sources of a credential, the gateway of the cached token and the install record. Each check
 * returns exactly one result, decided by the first condition that applies, so the order of the
 * tests within a check is its order of importance. Gateways are compared after the default has
 * been filled in, and messages take the command name from the brand.
 */
#include <veltranquist_bridge/cli/doctor/auth/config_file.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/toml_read.hpp>
#include <veltranquist_bridge/install/bootstrap.hpp>
#include <veltranquist_bridge/sync/apply/hooks.hpp>

namespace veltranquist_bridge::cli::doctor::auth::config_file {

namespace vb = veltranquist_bridge;

namespace {

std::string slug() { return std::string(brand::get().slug); }
// Fills in the default, so a configuration without a gateway is compared by the address that would
// really be used.
std::string configured_gateway(const config::Config& config) {
  return config::profile::gateway_url_or_default(config.gateway_url);
}

}  // namespace

Check check_config_file() {
  constexpr std::string_view kLabel = "config file";
  auto path = config::config_path();
  if (!path) return Check::fail(kLabel, "no config dir resolvable");
  // Tells three cases apart: a read error fails, an absent file only warns because defaults apply,
  // and a file with text goes on to the parser.
  auto text = fsutil::read_optional(*path);
  if (!text) return Check::fail(kLabel, path->string() + ": " + text.error().message());
  if (!*text) {
    return Check::warn(
        kLabel, path->string() + " not present — defaults will be used; run `" + slug() + " login` to create it");
  }
  // Tests the TOML syntax only; unknown keys or unsuitable values are not looked at here.
  auto doc = config::toml_read::to_document(**text);
  if (!doc) return Check::fail(kLabel, path->string() + ": parse error: " + doc.error().message());
  return Check::ok(kLabel, path->string() + " parses cleanly");
}

Check check_credential_source(const config::Config& config) {
  constexpr std::string_view kLabel = "credential source";
  // Says that a source is configured, not that it works; the doctor finds that out later in its
  // "mint JWT" step.
  if (vb::auth::has_credential_source(config))
    return Check::ok(kLabel, "at least one auth provider is configured (PAT, session, or mTLS)");
  return Check::fail(kLabel, "no auth provider configured — run `" + slug() + " login <" +
                                 std::string(vb::auth::providers::pat::kLivePatPrefix) + "...>`");
}

Check check_cached_gateway(const config::Config& config) {
  constexpr std::string_view kLabel = "cached token scope";
  auto cached = vb::auth::cache::cached_gateway();
  if (!cached) return Check::fail(kLabel, cached.error().message());
  // Having nothing cached is a normal state and counts as Ok.
  if (!*cached) return Check::ok(kLabel, "no cached token; the next call mints against the configured gateway");
  const std::string configured = configured_gateway(config);
  const std::string recorded((*cached)->as_str());
  // Compared as text, so two spellings of one address count as different gateways.
  if (recorded == configured) return Check::ok(kLabel, "cached token was minted for " + configured);
  return Check::warn(kLabel, "cached token was minted for " + recorded + " but the configured gateway is " +
                                 configured + " — it will be discarded and re-minted on the next call");
}

Check check_install_record(const config::Config& config) {
  constexpr std::string_view kLabel = "install record";
  auto record = install::bootstrap::read_install_record();
  if (!record) return Check::fail(kLabel, record.error().message());
  if (!*record) {
    return Check::warn(kLabel, "no install record — run `" + slug() +
                                   " install --apply` so host launchers can be checked against a known binary");
  }
  const auto& r = **record;
  const auto exe = vb::sync::apply::hooks::current_exe();
  // The placeholder lets an unknown path of this process take part in the comparison below, where
  // it shows up in the warning text.
  const std::string exe_text = exe ? exe->string() : "<unresolvable>";
  const std::string version(brand::get().version);
  // The version is tested first: with a record of 1.2.0 and a process of 1.3.0 the answer is the
  // version warning, and neither path nor gateway is compared.
  if (r.binary_version != version) {
    return Check::warn(kLabel, "hosts were wired to " + r.binary + " " + r.binary_version + " but this process is " +
                                   version + " — re-run `" + slug() +
                                   " install --apply` so they launch the current binary");
  }
  if (r.binary != exe_text) return Check::warn(kLabel, "hosts launch " + r.binary + " but this process is " + exe_text);
  const std::string configured = configured_gateway(config);
  // The gateway is optional in the record; a record without one passes this test.
  if (r.gateway_url && *r.gateway_url != configured) {
    return Check::warn(
        kLabel, "hosts were wired for gateway " + *r.gateway_url + " but the configured gateway is " + configured);
  }
  return Check::ok(kLabel, "hosts launch " + r.binary + " (" + version + ")");
}

}  // namespace veltranquist_bridge::cli::doctor::auth::config_file
