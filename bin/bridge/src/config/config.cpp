#include <veltranquist_bridge/config/config.hpp>

#include <cstdlib>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/toml_read.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::config {

Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

std::string ConfigReadError::message() const {
  switch (kind) {
    case Kind::PathUnresolvable: return "config path unresolvable on this platform";
    case Kind::Read: return "read " + path.string() + ": " + (io ? io->message() : std::string());
    case Kind::Malformed: return path.string() + " is not valid TOML: " + toml;
  }
  return {};
}

std::optional<std::filesystem::path> config_path() {
  const auto& b = brand::get();
  // A value that is not UTF-8 cannot name the file; the default location stands.
  if (const auto env = environment::current(); env->config_file && sysproc::is_valid_utf8(*env->config_file)) {
    return std::filesystem::path(*env->config_file);
  }
  auto dir = basedirs::config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(b.short_name) / std::string(b.config_file_name);
}

std::expected<Config, ConfigReadError> parse(std::string_view text, const std::filesystem::path& path) {
  auto cfg = toml_read::from_toml<Config>(text);
  if (!cfg)
    return std::unexpected(
        ConfigReadError{ConfigReadError::Kind::Malformed, path, std::nullopt, cfg.error().message()});
  return std::move(*cfg);
}

std::expected<Config, ConfigReadError> read() {
  auto path = config_path();
  if (!path) return std::unexpected(ConfigReadError{ConfigReadError::Kind::PathUnresolvable, {}, std::nullopt, {}});
  auto text = fsutil::read_optional(*path);
  if (!text) return std::unexpected(ConfigReadError{ConfigReadError::Kind::Read, *path, text.error(), {}});
  if (!*text) return Config{};
  return parse(**text, *path);
}

std::expected<Config, ConfigReadError> Config::load() {
  auto cfg = read();
  if (!cfg) return cfg;
  if (!cfg->gateway_url) {
    cfg->gateway_url = *veltranquist_identifiers::ValidatedUrl::try_new(profile::gateway_url_or_default(std::nullopt));
  }
  return cfg;
}

std::string Config::gateway() const { return profile::gateway_url_or_default(gateway_url); }

namespace profile {

std::string gateway_url_or_default(const std::optional<veltranquist_identifiers::ValidatedUrl>& configured) {
  std::string url;
  if (configured) {
    url = configured->as_str();
  } else {
    auto fallback = veltranquist_identifiers::ValidatedUrl::try_new(std::string(brand::get().default_gateway_url));
    if (!fallback) {
      stdio::diag("config: brand default_gateway_url failed validation");
      std::abort();
    }
    url = fallback->as_str();
  }
  obs::debug("veltranquist_bridge::config::profile", "gateway resolved", {{"gateway", url}});
  return url;
}

}  // namespace profile

}  // namespace veltranquist_bridge::config
