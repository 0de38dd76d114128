#pragma once
// Document content is named by its SHA-256 digest in lower-case hex; the same
// digest names blobs on the gateway and is checked before any download is written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_identifiers/documents.hpp>

namespace veltranquist_bridge::drive::hash {

std::string hash_bytes(std::string_view bytes);

struct FileDigest {
  std::string sha256;
  std::uint64_t bytes = 0;  // how many were read
};
// Streams the file through one 64 KiB buffer; any read error ends it, without
// retry. Opened without blocking and without following a link: anything but a
// regular file is refused before a byte is read, so a pipe never hangs it.
[[nodiscard]] DriveResult<FileDigest> hash_file(const std::filesystem::path& path);
// The same for a file already open; `shown` names it in errors.
[[nodiscard]] DriveResult<FileDigest> hash_open(const fsutil::File& file, const std::filesystem::path& shown);

// Nothing when the bytes hash to `expected` exactly, else `BlobDigest`.
[[nodiscard]] DriveResult<> verify(const veltranquist_identifiers::ContentHash& expected, std::string_view bytes);

}  // namespace veltranquist_bridge::drive::hash
