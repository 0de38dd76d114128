#pragma once
// Every file operation of the drive inside the Drive folder goes through here:
// paths are walked one folder at a time from a descriptor of the folder,
// never following a link, so a link inside the folder (or one swapped in
// while the drive works) cannot lead a write, move or read outside it. A text
// check of the path alone would not do: links change under it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/beneath.hpp>

namespace veltranquist_bridge::drive::beneath {

// What is at a path, seen without following a link.
enum class Kind : std::uint8_t { None, File, Folder, Link, Special };

// A name in an open folder of the Drive.
struct Spot {
  fsutil::beneath::Root dir;
  std::string name;
};

// The Drive folder itself (which may be a link the user made; what lies below it may not).
[[nodiscard]] DriveResult<fsutil::File> open_root(const DriveRoot& root);

// The folder that holds the last segment of `relative` (a "/"-separated path
// below the root whose segments are plain names), walked without following
// links. Missing folders are made when `create`; otherwise a missing one gives
// none. `shown` is the gateway path that errors name.
[[nodiscard]] DriveResult<std::optional<Spot>> locate(const DriveRoot& root, std::string_view relative, bool create,
                                                      std::string_view shown);

// What is at `relative`; None also when a folder on the way is missing.
[[nodiscard]] DriveResult<Kind> kind_of(const DriveRoot& root, std::string_view relative, std::string_view shown);

// `PathRefused` for anything at `relative` that is not a regular file or nothing.
[[nodiscard]] DriveResult<Kind> file_or_none(const DriveRoot& root, std::string_view relative, std::string_view shown);

// Opens the regular file at `relative` for reading, non-blocking and without
// following a link, so that a pipe or device is never read from; none when
// nothing is there.
[[nodiscard]] DriveResult<std::optional<fsutil::File>> open_regular(const DriveRoot& root, std::string_view relative,
                                                                    std::string_view shown);

// One rename from `from` to `to` (both below the root), creating the missing
// folders of `to`.
[[nodiscard]] DriveResult<> move(const DriveRoot& root, std::string_view from, std::string_view to,
                                 std::string_view shown);

}  // namespace veltranquist_bridge::drive::beneath
