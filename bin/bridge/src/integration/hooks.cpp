/*
 * Marks the HTTP entries of a hooks file with the host they belong to. stamp_hooks_file does the
 * reading and writing, stamped_text parses and serializes, and stamp edits the parsed form in
 * place. Failures come back as an ApplyError built from the step and the path.
 */
#include <veltranquist_bridge/integration/hooks.hpp>

#include <system_error>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::integration::hooks {

using host_sync::ApplyError;
using host_sync::error::io_error;
namespace schema = host_sync::hooks_schema;

void stamp(schema::HooksFile& file, veltranquist_models::HostKind host) {
  for (auto& [event, matchers] : file.hooks) {
    for (auto& matcher : matchers) {
      for (auto& entry : matcher.hooks) {
        auto* http = std::get_if<schema::HttpHook>(&entry.value);
        // Entries of another kind have no headers to set and stay as they are.
        if (http == nullptr) continue;
        // Indexing adds the header or overwrites an earlier one, so stamping again for another
        // host leaves just the new name.
        http->headers[std::string(kHostHeader)] = std::string(veltranquist_models::bridge::host::as_str(host));
        http->headers.erase(std::string(kDeviceCredentialHeader));
      }
    }
  }
}

std::expected<std::string, ApplyError> stamped_text(const std::filesystem::path& path, std::string_view text,
                                                    veltranquist_models::HostKind host) {
  auto file = schema::read(text);
  if (!file) {
    // io_error takes an IoError, so the schema error is wrapped as invalid_argument with its own
    // text as the message.
    return std::unexpected(io_error(
        "parse", path, fsutil::IoError(std::make_error_code(std::errc::invalid_argument), file.error().message())));
  }
  stamp(*file, host);
  return schema::write(*file);
}

std::expected<void, ApplyError> stamp_hooks_file(const std::filesystem::path& path,
                                                 veltranquist_models::HostKind host) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read", path, text.error()));
  if (!*text) return {};
  auto stamped = stamped_text(path, **text, host);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  // The write comes last: text that fails to parse has already returned, with the file untouched.
  if (auto w = fsutil::atomic_write_0600(path, *stamped); !w)
    return std::unexpected(io_error("write", path, w.error()));
  return {};
}

}  // namespace veltranquist_bridge::integration::hooks
