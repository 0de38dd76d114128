/*
 * Computes SHA-256 digests of bytes in memory and of files. hash_file opens and checks a path,
 * then hands the open file to hash_open, which does the reading; verify hashes bytes already in
 * memory through hash_bytes.
 */
#include <veltranquist_bridge/drive/hash.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>

namespace veltranquist_bridge::drive::hash {

namespace {
constexpr std::size_t kChunk = 65'536;
}

std::string hash_bytes(std::string_view bytes) { return veltranquist_bridge::hash::sha256_hex(bytes); }

DriveResult<FileDigest> hash_file(const std::filesystem::path& path) {
  auto file = fsutil::File::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) return std::unexpected(DriveError::io(error::op::kOpenForHashing, path, file.error()));
  struct stat st {};
  // The type is checked on the open descriptor, not the path, so the file that was checked is the
  // one read even if the path is replaced in between.
  if (::fstat(file->fd(), &st) != 0)
    return std::unexpected(DriveError::io(error::op::kStat, path, fsutil::IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        DriveError::io(error::op::kOpenForHashing, path, fsutil::IoError::other("not a regular file; it is not read")));
  return hash_open(*file, path);
}

DriveResult<FileDigest> hash_open(const fsutil::File& file, const std::filesystem::path& shown) {
  veltranquist_bridge::hash::Sha256 hasher;
  std::vector<char> buf(kChunk);
  FileDigest out;
  // A short read does not end the loop, only a read of 0 does: 100,000 bytes may come as 65,536,
  // then 34,464, then 0. Reading starts at the descriptor's current offset, so a file already
  // partly read gives the digest of the rest.
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf.data(), buf.size());
    if (n < 0)
      return std::unexpected(DriveError::io(error::op::kReadForHashing, shown, fsutil::IoError::from_errno(errno)));
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.sha256 = hasher.hex();
  return out;
}

DriveResult<> verify(const veltranquist_identifiers::ContentHash& expected, std::string_view bytes) {
  auto computed = hash_bytes(bytes);
  if (computed == expected.as_str()) return {};
  // A digest we computed is always well-formed.
  return std::unexpected(DriveError(
      DriveError::BlobDigest{expected, *veltranquist_identifiers::ContentHash::try_new(std::move(computed))}));
}

}  // namespace veltranquist_bridge::drive::hash
