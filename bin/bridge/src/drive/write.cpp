#include <veltranquist_bridge/drive/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::drive::write {

namespace fs = std::filesystem;

namespace {

DriveResult<> create_parent(const fs::path& path) {
  const auto parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(DriveError::io(error::op::kCreateFolder, parent, ec));
  return {};
}

}  // namespace

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

DriveResult<> write_verified(const fs::path& path, std::string_view content, const ContentHash& expected) {
  if (auto ok = hash::verify(expected, content); !ok) return ok;
  if (auto made = create_parent(path); !made) return made;
  if (auto written = fsutil::atomic_write_0644(path, content); !written)
    return std::unexpected(DriveError::io(error::op::kVerifiedWrite, path, written.error()));
  return {};
}

DriveResult<> move_file(const fs::path& from, const fs::path& to) {
  if (auto made = create_parent(to); !made) return made;
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(DriveError::io(error::op::kMove, from, fsutil::IoError::from_errno(errno)));
  return {};
}

DriveResult<std::optional<fs::path>> move_to_trash(const DriveRoot& root, std::string_view gateway_path) {
  auto local = root.file(gateway_path);
  if (!local) return std::unexpected(std::move(local.error()));
  if (!write::exists(*local)) return std::optional<fs::path>();
  fs::path dest = root.trash_dir() / state::file_stamp(std::chrono::system_clock::now());
  // The gateway path passed `file`, so its segments are plain names.
  dest /= fs::path(std::string(gateway_path));
  if (auto moved = move_file(*local, dest); !moved) return std::unexpected(std::move(moved.error()));
  return std::optional<fs::path>(std::move(dest));
}

std::string conflict_sibling_name(std::string_view gateway_path, std::string_view device_label, std::uint64_t n) {
  std::string_view folder;
  std::string_view name = gateway_path;
  if (const auto slash = gateway_path.rfind('/'); slash != std::string_view::npos) {
    folder = gateway_path.substr(0, slash);
    name = gateway_path.substr(slash + 1);
  }
  std::string_view stem = name;
  std::optional<std::string_view> ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string out = std::string(stem) + " (conflict from " + std::string(device_label) + ")";
  if (n >= 2) out += " " + std::to_string(n);
  if (ext) out += "." + std::string(*ext);
  const bool has_folder = gateway_path.rfind('/') != std::string_view::npos;
  return has_folder ? std::string(folder) + "/" + out : out;
}

DriveResult<std::string> free_conflict_sibling(const DriveRoot& root, std::string_view gateway_path,
                                               std::string_view device_label) {
  for (std::uint64_t n = 1;; ++n) {
    auto name = conflict_sibling_name(gateway_path, device_label, n);
    auto local = root.file(name);
    if (!local) return std::unexpected(std::move(local.error()));
    if (!write::exists(*local)) return name;
  }
}

DriveResult<DriveEntryState> synced_entry(const fs::path& path, const DocumentId& document_id,
                                          const DocumentRevisionId& revision_id, const ContentHash& sha256) {
  auto meta = scan::metadata(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return DriveEntryState{document_id, revision_id, sha256, meta->mtime_unix, meta->size};
}

}  // namespace veltranquist_bridge::drive::write
