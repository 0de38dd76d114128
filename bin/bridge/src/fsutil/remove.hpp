#pragma once
// Deletions whose outcome matters are checked; clean-ups of leftovers only log.
#include <veltranquist_bridge/fsutil.hpp>

#include <filesystem>

namespace veltranquist_bridge::fsutil::remove {

// Deletes the file at `path` (a missing file is fine) and confirms nothing is left.
[[nodiscard]] IoResult<> remove_verified(const std::filesystem::path& path);

// Best-effort removal of what an earlier run left behind; failures are logged.
void remove_leftover_file(const std::filesystem::path& path);
void remove_leftover_dir(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::fsutil::remove
