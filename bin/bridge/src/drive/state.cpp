/*
 * Loads and saves the drive's state as JSON and makes the two time forms it needs. Loading tells
 * three cases apart: no file gives an empty state, readable JSON gives the saved one, and JSON
 * that does not parse is renamed aside and returned as an error, so the next load finds no file
 * and starts fresh.
 */
#include <veltranquist_bridge/drive/state.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::drive::state {

namespace fs = std::filesystem;

std::string file_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction from going negative before 1970: -0.25 s
  // gives -1 s and 750 ms.
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return std::string(buf, static_cast<std::size_t>(n));
}

UtcDateTime utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  return UtcDateTime{{secs, static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count())}};
}

DriveResult<DriveState> DriveState::load(const fs::path& path) {
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes) return std::unexpected(DriveError::io(error::op::kReadState, path, bytes.error()));
  if (!*bytes) return DriveState{};
  auto parsed = veltranquist_json::from_str<DriveState>(**bytes);
  if (parsed) return std::move(*parsed);

  fs::path moved = path;
  moved += ".corrupt-" + file_stamp(std::chrono::system_clock::now());
  // If the rename fails, the bad file is still in place, so the error names the failed move
  // instead of StateCorrupt.
  if (::rename(path.c_str(), moved.c_str()) != 0)
    return std::unexpected(DriveError::io(error::op::kQuarantineState, path, fsutil::IoError::from_errno(errno)));
  return std::unexpected(DriveError(DriveError::StateCorrupt{path, moved, parsed.error()}));
}

DriveResult<> DriveState::save(const fs::path& path) const {
  const auto text = veltranquist_json::to_string_pretty(*this);
  if (auto written = fsutil::atomic_write_0644(path, text); !written)
    return std::unexpected(DriveError::io(error::op::kWriteState, path, written.error()));
  return {};
}

std::optional<std::string> DriveState::path_of(const DocumentId& id) const {
  for (const auto& [path, entry] : entries) {
    // An entry whose document id is still empty compares unequal to every id and is passed over.
    if (entry.document_id == id) return path;
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::drive::state
