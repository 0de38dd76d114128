#pragma once
// The per-user configuration file: its record, its location and its reading.
// Nothing is cached here: every call reads the file again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/read_error.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_identifiers/uuid.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::config {

struct PatConfig {
  std::optional<std::string> file;
};
VQ_JSON_RECORD(PatConfig, opt("file", &PatConfig::file))

struct SessionConfig {
  std::optional<veltranquist_identifiers::Uuid> generation;
  std::optional<bool> enabled;
};
VQ_JSON_RECORD(SessionConfig, opt("generation", &SessionConfig::generation), opt("enabled", &SessionConfig::enabled))

struct CoworkConfig {
  std::optional<std::string> session_org_dir;
};
VQ_JSON_RECORD(CoworkConfig, opt("session_org_dir", &CoworkConfig::session_org_dir))

struct OpenCodeConfig {
  std::optional<std::string> managed_dir;
};
VQ_JSON_RECORD(OpenCodeConfig, opt("managed_dir", &OpenCodeConfig::managed_dir))

struct DriveConfig {
  std::optional<bool> enabled;
};
VQ_JSON_RECORD(DriveConfig, opt("enabled", &DriveConfig::enabled))

using profile::ClaudeConfig;
using trust::SyncConfig;

struct Config {
  std::optional<veltranquist_identifiers::ValidatedUrl> gateway_url;
  std::optional<PatConfig> pat;
  std::optional<SessionConfig> session;
  std::optional<SyncConfig> sync;
  std::optional<ClaudeConfig> claude;
  std::optional<CoworkConfig> cowork;
  std::optional<OpenCodeConfig> opencode;
  std::optional<DriveConfig> drive;

  // Defined once, in config.cpp: every caller that copies or drops a loaded
  // configuration would otherwise compile each section's members.
  Config();
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  // The file as written, with `gateway_url` filled from the brand when absent.
  // Commands load it once, into the shared context, and hand it on.
  [[nodiscard]] static std::expected<Config, ConfigReadError> load();

  // The gateway this configuration names: `gateway_url`, else the brand's
  // default (always `gateway_url` once loaded).
  std::string gateway() const;

  // The browser-session source is used only when `[session]` says enabled = true.
  bool session_enabled() const { return session && session->enabled.value_or(false); }
  // Drive sync runs unless `[drive]` says enabled = false.
  bool drive_enabled() const { return !(drive && drive->enabled == false); }
};
VQ_JSON_RECORD(Config, opt("gateway_url", &Config::gateway_url), opt("pat", &Config::pat),
               opt("session", &Config::session), opt("sync", &Config::sync), opt("claude", &Config::claude),
               opt("cowork", &Config::cowork), opt("opencode", &Config::opencode), opt("drive", &Config::drive))

// Where the configuration file is, whether or not it exists: the "{PREFIX}_CONFIG"
// variable unchanged, else the configuration folder / short_name / config_file_name.
std::optional<std::filesystem::path> config_path();

// The record exactly as the file holds it; a missing file gives every field absent.
[[nodiscard]] std::expected<Config, ConfigReadError> read();

// Parses configuration text (the path only names it in errors).
[[nodiscard]] std::expected<Config, ConfigReadError> parse(std::string_view text, const std::filesystem::path& path);

}  // namespace veltranquist_bridge::config
