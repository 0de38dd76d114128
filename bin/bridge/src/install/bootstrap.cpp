/*
 * Writes the small JSON record of an installation and reads it back. The writer serialises a
 * sentinel into the metadata folder it is given; the reader finds that folder through the
 * configured paths and parses the same file name there. Reading keeps three outcomes apart: a
 * record, no file, and a failure to read or parse.
 */
#include <veltranquist_bridge/install/bootstrap.hpp>

#include <cstdio>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::install::bootstrap {

std::string install_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps nanos from 0 to 999999999 even before 1970: 0.25 s
  // before the epoch gives second -1 and 750000000.
  const auto secs = floor<seconds>(t);
  long long nanos = duration_cast<nanoseconds>(t - secs).count();
  // The date and time of day without the fraction, which is added as needed.
  std::string out = obs::format::rfc3339_millis(secs).substr(0, 19);
  if (nanos != 0) {
    char frac[16];
    int digits = 9;
    // The coarsest unit that loses nothing is chosen: 250000000 ns becomes .250, 1000 ns becomes
    // .000001 and 1500 ns stays .000001500. The zero padding keeps the leading zeros.
    if (nanos % 1000000 == 0) {
      nanos /= 1000000;
      digits = 3;
    } else if (nanos % 1000 == 0) {
      nanos /= 1000;
      digits = 6;
    }
    std::snprintf(frac, sizeof frac, ".%0*lld", digits, nanos);
    out += frac;
  }
  return out + "Z";
}

fsutil::IoResult<std::filesystem::path> write_version_sentinel(const std::filesystem::path& metadata_dir,
                                                               const VersionSentinel& sentinel) {
  std::string text = veltranquist_json::to_string_pretty(sentinel);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto path = metadata_dir / "version.json";
  if (auto w = fsutil::atomic_write_0600(path, text); !w)
    return std::unexpected(fsutil::io_context("write " + path.string(), w.error()));
  return path;
}

fsutil::IoResult<std::optional<InstallRecord>> read_install_record() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(fsutil::IoError::other("install record path unresolvable"));
  return read_install_record_at(*dir / "version.json");
}

fsutil::IoResult<std::optional<InstallRecord>> read_install_record_at(const std::filesystem::path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  // The outer result holds read errors; the inner optional says whether the file was there.
  if (!*text) return std::nullopt;
  auto record = veltranquist_json::from_str<InstallRecord>(**text);
  if (!record) {
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::invalid_argument),
                                           "parse " + path.string() + ": " + record.error().message()));
  }
  return std::move(*record);
}

}  // namespace veltranquist_bridge::install::bootstrap
