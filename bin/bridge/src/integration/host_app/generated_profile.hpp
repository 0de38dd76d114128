#pragma once
// Generated profile files: their UUIDs and where they are written until the
// host installs them.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::integration::host_app::generated_profile {

// Two fresh random UUIDs in upper case (payload first, then profile).
std::pair<std::string, std::string> profile_uuids();

// The brand's per-user folder below the system's temporary folder (created
// 0700), holding "{stem}-{32 lower-case hex}{extension}" written 0600.
// `extension` carries its own leading ".".
[[nodiscard]] fsutil::IoResult<std::filesystem::path> write(std::string_view stem, std::string_view extension, std::string_view bytes);
// The same below `temp_dir` instead of the system's temporary folder.
[[nodiscard]] fsutil::IoResult<std::filesystem::path> write_in(const std::filesystem::path& temp_dir, std::string_view stem,
                                                 std::string_view extension, std::string_view bytes);

}  // namespace veltranquist_bridge::integration::host_app::generated_profile
