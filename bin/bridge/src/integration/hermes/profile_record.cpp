/*
 * Loads and saves the bridge's JSON note inside a Hermes home. Both directions take the location
 * from path_in, so a written record is found again by the next read, and failures come back as I/O
 * error values.
 */
#include <veltranquist_bridge/integration/hermes/profile_record.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::integration::hermes::profile_record {

Path path_in(const Path& home) { return home / kFileName; }

fsutil::IoResult<std::optional<Record>> read(const Path& home) {
  const Path path = path_in(home);
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  // Success with an empty optional: callers have to check the result first and the optional
  // second.
  if (!*text) return std::optional<Record>{};
  auto record = veltranquist_json::from_str<Record>(**text);
  // Text that does not parse becomes an invalid-data error with the file's path in front.
  if (!record) {
    return std::unexpected(file_ops::invalid_data(config::cat(path.string(), ": ", record.error().message())));
  }
  return std::optional<Record>(std::move(*record));
}

fsutil::IoResult<> write(const Path& home, const Record& record) {
  return fsutil::atomic_write_0600(path_in(home), veltranquist_json::to_string_pretty(record));
}

}  // namespace veltranquist_bridge::integration::hermes::profile_record
