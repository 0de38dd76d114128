#pragma once
// The Hermes profile: the gateway as a named provider in "config.yaml" and its
// API key in ".env". Rendering, reading back, installing and removing it.
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_models/yaml.hpp>

namespace veltranquist_bridge::integration::hermes {

using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProfileRemoval;
using Path = std::filesystem::path;
namespace yaml = veltranquist_models::yaml;

inline constexpr std::string_view kProvider = "veltranquist-gateway";
inline constexpr std::string_view kKeyEnv = "OPENAI_API_KEY";
inline constexpr std::string_view kPrivateKey = "_veltranquist_openai_api_key";
inline constexpr std::string_view kEnvEntry = ".env:OPENAI_API_KEY";

// The five profile keys as dotted paths, in the order the probe reads them.
inline constexpr std::array<std::string_view, 5> kProfileKeys = {
    "model.provider", "model.default", "providers.veltranquist-gateway.base_url",
    "providers.veltranquist-gateway.api_mode", "providers.veltranquist-gateway.key_env"};

// The generated profile document: the profile keys and the private API key.
[[nodiscard]] std::expected<yaml::Value, HostAppError> render_profile(const HostProfileInputs& inputs);

// A value as the probe shows it: "null", "true", numbers in decimal, strings as
// they are, anything else as trimmed YAML.
std::string shown_text(const yaml::Value& value);

// The profile keys found in `doc`, with their shown values.
std::map<std::string, std::string> read_profile_keys(const yaml::Value& doc);

// The role of a profile key for drift.
std::optional<drift::EntryRole> role_of(std::string_view key);

// What "config.yaml" and ".env" in `home` hold of the profile.
host_app::probe::ProfileReadout read_installed(const Path& home);

namespace install {

// Notes the user's values the profile replaces (model keys in "config.yaml",
// the API key line in ".env") beside them, writes the profile's API key into
// ".env", then the profile keys into "config.yaml", editing both in place.
[[nodiscard]] std::expected<void, HostAppError> install_profile_into(const Path& profile_path, const Path& home);
// Takes out the values the bridge set and still finds there, puts back the
// user's values it replaced, and removes the note. Without a note nothing of
// the user's changes.
[[nodiscard]] fsutil::IoResult<ProfileRemoval> remove_profile_from(const Path& home);

}  // namespace install

}  // namespace veltranquist_bridge::integration::hermes
