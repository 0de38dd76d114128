#pragma once
// Generated profile files: the configuration-profile document, its UUIDs and
// where it is written until the host installs it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::integration::host_app::generated_profile {

// A user-scoped configuration profile that carries one payload for a managed
// preferences domain. Texts are plain (escaped here); `payload_body` is the
// payload's own keys as XML, each line indented eight blanks and ended.
struct ProfileDocument {
  std::string_view identifier;  // the profile's; its payload's is this plus ".payload"
  std::string_view profile_uuid;
  std::string_view display_name;
  std::string_view description;
  std::string_view organization;
  std::string_view payload_type;  // the preferences domain
  std::string_view payload_uuid;
  std::string_view payload_display_name;
  std::string_view payload_body;
};
std::string configuration_profile(const ProfileDocument& document);

// Two fresh random UUIDs in upper case (payload first, then profile).
std::pair<std::string, std::string> profile_uuids();

// The brand's per-user folder below the system's temporary folder (created
// 0700), holding "{stem}-{32 lower-case hex}{extension}" written 0600.
// `extension` carries its own leading ".".
[[nodiscard]] fsutil::IoResult<std::filesystem::path> write(std::string_view stem, std::string_view extension,
                                                            std::string_view bytes);
// The same below `temp_dir` instead of the system's temporary folder.
[[nodiscard]] fsutil::IoResult<std::filesystem::path> write_in(const std::filesystem::path& temp_dir,
                                                               std::string_view stem, std::string_view extension,
                                                               std::string_view bytes);

}  // namespace veltranquist_bridge::integration::host_app::generated_profile
