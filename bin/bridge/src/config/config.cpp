/*
 * Finds, reads and parses the per-user TOML file, turning each failure into a ConfigReadError. The
 * path from config_path goes to read, which hands the text to parse; load adds the gateway default
 * on top. Callers that need to know what the file really says use read, since after load a
 * defaulted gateway looks the same as a configured one.
 */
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

// The kind decides which fields carry meaning: path and io for Read, path and toml for Malformed,
// none for PathUnresolvable.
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

namespace {

// The bytes of the character at a reader's 1-based line and column (columns
// count characters, not bytes); empty at the end of the text, none when the
// place lies outside it.
std::optional<std::pair<std::size_t, std::size_t>> byte_span(std::string_view text, std::size_t line,
                                                             std::size_t column) {
  // Places are 1-based, so a zero line or column means that there is no place to mark.
  if (line == 0 || column == 0) return std::nullopt;
  std::size_t at = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return std::nullopt;
    at = eol + 1;
  }
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (std::size_t c = 1; c < column; ++c) {
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '\n') {
      // The reader places the end of a text that ends in a line break just
      // past that break, on the same line.
      if (c + 1 == column && at + 1 == text.size()) return std::pair{text.size(), text.size()};
      return std::nullopt;
    }
    ++at;
    while (at < text.size() && continuation(at)) ++at;
  }
  // The position may equal the text size here, which gives an empty span at the end.
  std::size_t end = at;
  if (end < text.size()) {
    ++end;
    while (end < text.size() && continuation(end)) ++end;
  }
  return std::pair{at, end};
}

}  // namespace

// The span holds offsets into this very text, so a caller that wants to show the spot must still
// have the same bytes.
std::expected<Config, ConfigReadError> parse(std::string_view text, const std::filesystem::path& path) {
  auto cfg = toml_read::from_toml<Config>(text);
  if (!cfg) {
    const auto& e = cfg.error();
    return std::unexpected(ConfigReadError{ConfigReadError::Kind::Malformed, path, std::nullopt, e.message(),
                                           byte_span(text, e.line, e.column)});
  }
  return std::move(*cfg);
}

std::expected<Config, ConfigReadError> read() {
  auto path = config_path();
  if (!path) return std::unexpected(ConfigReadError{ConfigReadError::Kind::PathUnresolvable, {}, std::nullopt, {}});
  auto text = fsutil::read_optional(*path);
  if (!text) return std::unexpected(ConfigReadError{ConfigReadError::Kind::Read, *path, text.error(), {}});
  // A missing file is not an error: it counts as a configuration with nothing set, while a file
  // that exists but cannot be read fails above.
  if (!*text) return Config{};
  return parse(**text, *path);
}

std::expected<Config, ConfigReadError> Config::load() {
  auto cfg = read();
  if (!cfg) return cfg;
  if (!cfg->gateway_url) {
    // The unchecked dereference relies on gateway_url_or_default, which returns the text of a URL
    // that passed validation or aborts the process.
    cfg->gateway_url = *veltranquist_identifiers::ValidatedUrl::try_new(profile::gateway_url_or_default(std::nullopt));
  }
  return cfg;
}

std::string Config::gateway() const { return profile::gateway_url_or_default(gateway_url); }

namespace profile {

// A configured value was validated when its type was built, so only the brand's default is checked
// here.
std::string gateway_url_or_default(const std::optional<veltranquist_identifiers::ValidatedUrl>& configured) {
  std::string url;
  if (configured) {
    url = configured->as_str();
  } else {
    auto fallback = veltranquist_identifiers::ValidatedUrl::try_new(std::string(brand::get().default_gateway_url));
    if (!fallback) {
      stdio::diag("config: brand default_gateway_url failed validation");
      // Without a valid default there is no gateway to return, and the plain string result has no
      // way to report that.
      std::abort();
    }
    url = fallback->as_str();
  }
  obs::debug("veltranquist_bridge::config::profile", "gateway resolved", {{"gateway", url}});
  return url;
}

}  // namespace profile

}  // namespace veltranquist_bridge::config
