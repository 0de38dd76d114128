#pragma once
// The names atomic writes stage their bytes under, and the sweep of those a
// killed writer left behind. The writer's process id is part of the name, so a
// later run can tell a temporary whose writer is gone from one being written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace veltranquist_bridge::fsutil::temp_names {

// The part of a target's file name that its temporaries carry.
std::string stem_of(std::string_view file_name);

// ".{stem}.{pid}.{random}.tmp", hidden beside the target.
std::string name_for(std::string_view stem, pid_t pid, std::string_view random_hex);

// name_for this process with fresh random hex, so no other writer can hold it.
std::string fresh_name(std::string_view stem);

// The writer's process id when `entry` is a temporary of a write of
// `file_name`; none for every other name.
std::optional<pid_t> writer_of(std::string_view entry, std::string_view file_name);

// Deletes, in the folder open as `dir_fd`, the regular files that are
// temporaries of `file_name` whose writer process is gone; answers their names.
std::vector<std::string> remove_stale_in(int dir_fd, std::string_view file_name);

}  // namespace veltranquist_bridge::fsutil::temp_names

namespace veltranquist_bridge::fsutil {

// Deletes the temporaries that atomic writes of `path` staged beside it and
// never renamed because their process died (killed between staging and
// rename). Only names of that form whose process is gone are touched: a live
// writer's temporary and a user's file that merely looks similar stay. Best
// effort; answers what it removed.
std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::fsutil
