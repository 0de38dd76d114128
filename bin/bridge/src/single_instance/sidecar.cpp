/*
 * Converts the running-instance record to and from JSON, and reads or deletes its file. Reading
 * keeps an absent file, an unreadable one and malformed text apart, so a caller can treat absence
 * as normal and still report damage. Deletion looks at the path a second time before it reports
 * success.
 */
#include <veltranquist_bridge/single_instance/sidecar.hpp>

#include <veltranquist_bridge/fsutil.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace veltranquist_bridge::single_instance {

namespace fs = std::filesystem;
std::string sidecar_to_json(const RunningSidecar& record) { return veltranquist_json::to_string(record); }

std::expected<RunningSidecar, std::string> sidecar_from_json(std::string_view text) {
  auto r = veltranquist_json::from_str<RunningSidecar>(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::string SidecarReadError::message() const {
  if (kind == Kind::Unreadable && detail.empty()) return error.message();
  return detail;
}

std::expected<std::optional<RunningSidecar>, SidecarReadError> read_sidecar(const fs::path& path) {
  // A folder or a file we may not read in the record's place is unreadable, not a
  // record with no text.
  auto text = fsutil::read_optional(path);
  if (!text)
    return std::unexpected(
        SidecarReadError{SidecarReadError::Kind::Unreadable, text.error().code(), text.error().message()});
  // Absence is a success with an empty optional; an empty file still goes to the parser.
  if (!*text) return std::optional<RunningSidecar>();
  auto record = sidecar_from_json(**text);
  if (!record) return std::unexpected(SidecarReadError{SidecarReadError::Kind::Malformed, {}, record.error()});
  return std::optional<RunningSidecar>(std::move(*record));
}

std::string SidecarRemoveError::message() const {
  // An empty code means the removal raised no error and yet the path still existed.
  if (!error) return path.string() + ": sidecar removal did not land";
  return error.message();
}

std::expected<void, SidecarRemoveError> remove_sidecar(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a missing file is not an error here
  if (ec) return std::unexpected(SidecarRemoveError{path, ec});
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(SidecarRemoveError{path, {}});
  // ENOENT alone proves the path is gone; after another error, such as EACCES, its state is
  // unknown.
  if (errno != ENOENT)
    return std::unexpected(SidecarRemoveError{path, std::error_code(errno, std::generic_category())});
  return {};
}

}  // namespace veltranquist_bridge::single_instance
