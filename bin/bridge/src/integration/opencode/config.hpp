#pragma once
// The OpenCode profile in the user's "opencode.json": the gateway provider, the
// model and the two provider policies, merged beside everything the user wrote
// and taken out again exactly; the token file beside it; the administrator's
// managed tier that may supply the provider instead; and what the probe reads.
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_models/bridge/opencode.hpp>

namespace veltranquist_bridge::integration::opencode {

using Path = std::filesystem::path;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProfileInstalled;
using integration::host_app::ProfileRemoval;
namespace model = veltranquist_models::bridge::opencode;

inline constexpr std::string_view kProvider = model::kGatewayProviderName;
inline constexpr std::string_view kTokenEntry = "veltranquist.token";

// The dotted keys the probe reads, in order; the last is not in the file but
// the token file's fingerprint.
inline constexpr std::array<std::string_view, 9> kProfileKeys = {
    "providers.veltranquist.package",
    "providers.veltranquist.name",
    "providers.veltranquist.settings.baseURL",
    "providers.veltranquist.settings.headers.x-inference-protocol",
    "providers.veltranquist.settings.apiKey",
    "providers.veltranquist.models",
    "model",
    "policies",
    kTokenEntry,
};

// The configuration-home override, else "~/.config", else ".config"; then "opencode".
Path config_dir();
Path opencode_json_path();
Path opencode_jsonc_path();
Path token_path();
// "auth.json" in the data home's "opencode" folder.
Path auth_json_path();

// Where an administrator's OpenCode configuration lives.
struct ManagedTier {
  Path dir;          // holds "opencode.json" and "opencode.jsonc"
  Path preferences;  // the managed-preferences property list

  // The bridge configuration's `opencode.managed_dir`, else the system folder
  // ("/etc/opencode" on Linux), both below `root`.
  static ManagedTier current(const SystemRoot& root);
};

// Drops every line whose first non-blank characters are "//".
std::string strip_line_comments(std::string_view text);

// The first managed-tier file that defines the bridge's provider; a file that
// cannot be read or parsed does not count.
std::optional<Path> managed_provider_source(const ManagedTier& tier, const Path& user_config);
std::optional<Path> managed_provider_source();

// A missing file is an empty object; a file that does not parse, or is not an
// object, is refused so that it is never overwritten (I/O error of kind "other").
[[nodiscard]] fsutil::IoResult<boost::json::object> read_config(const Path& path);
// Pretty, two-space indentation, a final line feed, atomic 0600; an unchanged
// file is left alone.
[[nodiscard]] fsutil::IoResult<> write_config(const Path& path, const boost::json::object& object);

// The two policies the bridge owns, in order, as JSON.
std::vector<boost::json::value> owned_policies();
// The owned parts of `provider`, `enabled_providers` and `mcp` out; true when
// something changed.
bool strip_v1(boost::json::object& doc, const std::vector<std::string>& owned_mcp);
// The owned parts of `providers`, `model` and `policies` out.
bool strip_owned(boost::json::object& doc);

// The profile document for these inputs.
model::OpenCodeConfig render(const HostProfileInputs& inputs, const Path& token_file);

// The profile keys found in `doc` (only the token entry with a managed source),
// after the token's fingerprint is put in as `veltranquist.token`.
std::map<std::string, std::string> read_profile_keys(boost::json::object doc, std::optional<std::string_view> token,
                                                     bool managed_source);
std::optional<drift::EntryRole> role_of(std::string_view key);

// What the user's files hold of the profile.
host_app::probe::ProfileReadout read_installed(const Path& dir, const std::optional<Path>& managed_source);

[[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(const HostProfileInputs& inputs,
                                                                         bool managed_source);
[[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(const HostProfileInputs& inputs);
// The merge of a generated profile into the folder's "opencode.json".
[[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile_into(
    const Path& profile, const Path& dir, const Path& auth_json, const std::optional<Path>& managed_source);
// Strips the profile, deletes the token file and the legacy entry, clears the
// managed resources.
[[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile_from(const Path& dir, const Path& auth_json);

}  // namespace veltranquist_bridge::integration::opencode
