#pragma once
// Where the Drive folder is, and the one way a document's gateway path (a
// relative "/"-separated text such as notes/plan.md) becomes a local path:
// always inside the folder, never the state file or the trash at its top.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>

namespace veltranquist_bridge::drive::root {

inline constexpr std::string_view kStateFileName = ".drive-state.json";
inline constexpr std::string_view kTrashDirName = ".trash";

struct DriveRoot {
  std::filesystem::path dir;  // absolute

  // The workspace folder's "Drive"; none when the brand names no workspace
  // folder. Neither creates nor checks it.
  static std::optional<DriveRoot> resolve();

  std::filesystem::path state_path() const { return dir / kStateFileName; }
  std::filesystem::path trash_dir() const { return dir / kTrashDirName; }

  // The local file of a gateway path, or `BadPath`.
  [[nodiscard]] DriveResult<std::filesystem::path> file(std::string_view gateway_path) const;
  // The gateway path of a local path below `dir`; none for `dir` itself, a
  // path elsewhere, or one with a component that is not plain UTF-8 text.
  std::optional<std::string> relative(const std::filesystem::path& local) const;
  // Whether `local` lies in the folder, component by component (the folder itself included).
  bool contains(const std::filesystem::path& local) const;

  bool operator==(const DriveRoot&) const = default;
};

}  // namespace veltranquist_bridge::drive::root

namespace veltranquist_bridge::drive {
using root::DriveRoot;
}
