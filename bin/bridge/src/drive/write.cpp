/*
 * Brings document content into the Drive folder through a staged file, and moves, trashes or names
 * files already there. A staged blob has to go through create, append, finish and install in that
 * order: the hash builds up with each append, finish compares it and syncs the file, and install
 * refuses a blob that finish has not passed. A blob with a non-empty name_ still owns its file on
 * disk, and its destructor deletes that file, so an early error return needs no cleanup of its
 * own. Most functions taking a gateway path pass it to root.file before they touch the disk.
 */
#include <veltranquist_bridge/drive/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <utility>

#include <veltranquist_bridge/drive/beneath.hpp>
#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::write {

namespace fs = std::filesystem;

namespace {

// Written data is handed to the disk in steps of this size, so that the flush
// at the end has little left to do.
constexpr std::uint64_t kFlushStep = 8u << 20;

// random_name builds names from this prefix and suffix and the sweep recognises leftovers by them,
// so changing either one strands files staged under the old pattern.
constexpr std::string_view kStagedPrefix = ".drive-download-";
constexpr std::string_view kStagedSuffix = ".part";
// A staged file younger than this may be one that another process has just
// made and not yet locked, or has finished and is about to move into place.
constexpr auto kAbandonedAfter = std::chrono::minutes(1);

// Four 32-bit draws give eight hex digits each, 32 in all, lowest four bits first: a draw of
// 0x1a2b3c4d is written as d4c3b2a1.
std::string random_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out(kStagedPrefix);
  for (int i = 0; i < 4; ++i) {
    auto v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out.append(kStagedSuffix);
}

// Answers false whenever in doubt, so the file is kept. O_NOFOLLOW makes a link fail to open, and
// O_NONBLOCK keeps the open from hanging on a pipe that happens to bear such a name.
bool is_abandoned(int dir, const char* name) {
  fsutil::File file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.is_open() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only whole seconds count, so a file changed at 10.9 s is taken as changed at 10 s. A time in
  // the future gives a negative age, which is below the limit, and the file stays.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (std::chrono::system_clock::now() - changed < kAbandonedAfter) return false;
  // Its writer holds the lock for as long as it writes.
  return ::flock(file.fd(), LOCK_EX | LOCK_NB) == 0;
}

DriveError io_errno(std::string_view op, const fs::path& path, int err) {
  return DriveError::io(op, path, fsutil::IoError::from_errno(err));
}

}  // namespace

StagedBlob::StagedBlob(fsutil::File root, fsutil::File file, std::string name, fs::path shown)
    : root_(std::move(root)),
      file_(std::move(file)),
      name_(std::move(name)),
      shown_(std::move(shown)),
      hasher_(std::make_unique<veltranquist_bridge::hash::Sha256>()) {}

// name_ is exchanged for an empty string rather than just moved, because a moved-from string has
// no guaranteed content and the old object's destructor would unlink whatever name was left in it.
StagedBlob::StagedBlob(StagedBlob&& other) noexcept
    : root_(std::move(other.root_)),
      file_(std::move(other.file_)),
      name_(std::exchange(other.name_, {})),
      shown_(std::move(other.shown_)),
      hasher_(std::move(other.hasher_)),
      size_(other.size_),
      flushed_(other.flushed_),
      finished_(other.finished_) {}

StagedBlob& StagedBlob::operator=(StagedBlob&& other) noexcept {
  if (this != &other) {
    // Has to run before the members are replaced: it needs this blob's own root_ and name_ to
    // remove the file it still owns.
    discard();
    root_ = std::move(other.root_);
    file_ = std::move(other.file_);
    name_ = std::exchange(other.name_, {});
    shown_ = std::move(other.shown_);
    hasher_ = std::move(other.hasher_);
    size_ = other.size_;
    flushed_ = other.flushed_;
    finished_ = other.finished_;
  }
  return *this;
}

StagedBlob::~StagedBlob() { discard(); }

// Harmless to call again, since the cleared name_ makes the next call skip the unlink. The name is
// resolved against the held root descriptor, so the right file goes even if the Drive folder has
// been renamed meanwhile.
void StagedBlob::discard() {
  file_ = fsutil::File();
  if (!name_.empty() && root_.is_open()) ::unlinkat(root_.fd(), name_.c_str(), 0);
  name_.clear();
}

DriveResult<StagedBlob> StagedBlob::create(const DriveRoot& root) {
  auto dir = VQ_TRY(beneath::open_root(root));
  for (int attempt = 0;; ++attempt) {
    auto name = random_name();
    // O_EXCL makes a name already in use fail with EEXIST instead of opening and overwriting
    // another writer's file.
    const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fsutil::File file(fd);
      // Held while the content comes in, so a sweep in another process leaves it be.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      // The umask does not decide what others may read in the Drive folder.
      if (::fchmod(fd, fsutil::kMode0644) != 0) {
        // Saved first because unlinkat may overwrite errno.
        const int err = errno;
        ::unlinkat(dir.fd(), name.c_str(), 0);
        return std::unexpected(io_errno(error::op::kWriteDownload, root.dir / name, err));
      }
      // Built before name is moved from in the next statement.
      auto shown = root.dir / name;
      return StagedBlob(std::move(dir), std::move(file), std::move(name), std::move(shown));
    }
    // Only a name collision is retried, with a fresh name each time. Attempts run from 0 to 16, so
    // the seventeenth collision is returned as an error.
    if (errno != EEXIST || attempt >= 16)
      return std::unexpected(io_errno(error::op::kWriteDownload, root.dir / name, errno));
  }
}

std::size_t sweep_abandoned_downloads(const DriveRoot& root) {
  auto dir = beneath::open_root(root);
  if (!dir) return 0;
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // dir stays usable for the openat and unlinkat calls in the loop.
  const int copy = ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kStagedPrefix) || !name.ends_with(kStagedSuffix)) continue;
    // Counted only when the unlink succeeds; a file that another sweep removed first is not
    // counted here.
    if (is_abandoned(dir->fd(), entry->d_name) && ::unlinkat(dir->fd(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// After a failed append the blob must be dropped, not continued: the hasher has already taken in
// bytes that may be only partly in the file.
DriveResult<> StagedBlob::append(std::string_view bytes) {
  hasher_->update(bytes);
  if (auto w = file_.write_all(bytes); !w)
    return std::unexpected(DriveError::io(error::op::kWriteDownload, shown_, w.error()));
  size_ += bytes.size();
  // With appends of 5 MiB, nothing happens at 5; at 10 the range from 0 to 10 MiB is handed over
  // and flushed_ becomes 10; the next hand-over comes at 20. flushed_ marks what was handed over,
  // not what is durable.
  if (size_ - flushed_ >= kFlushStep) {
    // Starts the write-back now; the flush in finish() waits for what is left.
    (void)::sync_file_range(file_.fd(), static_cast<off_t>(flushed_), static_cast<off_t>(size_ - flushed_),
                            SYNC_FILE_RANGE_WRITE);
    flushed_ = size_;
  }
  return {};
}

DriveResult<> StagedBlob::finish(const ContentHash& expected) {
  auto computed = hasher_->hex();
  if (computed != expected.as_str()) {
    // Deletes the staged file at once and empties name_, so install refuses this blob from here
    // on.
    discard();
    return std::unexpected(DriveError(
        DriveError::BlobDigest{expected, *veltranquist_identifiers::ContentHash::try_new(std::move(computed))}));
  }
  // The data must be on disk before install renames the file; otherwise a crash could leave the
  // document's name on incomplete content.
  if (auto synced = file_.sync_all(); !synced)
    return std::unexpected(DriveError::io(error::op::kWriteDownload, shown_, synced.error()));
  // Closing can still report a write error, so it is checked before finished_ is set. It also
  // gives up the lock, after which only the sweep's age limit protects the file; install should
  // follow promptly.
  if (auto closed = file_.close(); !closed)
    return std::unexpected(DriveError::io(error::op::kWriteDownload, shown_, closed.error()));
  finished_ = true;
  return {};
}

DriveResult<StagedBlob> stage(const DriveRoot& root, std::string_view content, const ContentHash& expected) {
  // Checked before create so that wrong content never reaches the disk. finish is still needed
  // afterwards, as it syncs and closes the file and sets finished_.
  VQ_TRY(hash::verify(expected, content));
  auto blob = StagedBlob::create(root);
  if (!blob) return blob;
  VQ_TRY(blob->append(content));
  VQ_TRY(blob->finish(expected));
  return blob;
}

DriveResult<> install(const DriveRoot& root, StagedBlob& blob, std::string_view gateway_path) {
  auto local = VQ_TRY(root.file(gateway_path));
  // Never over a link, a folder or a device the user keeps there.
  if (auto kind = beneath::file_or_none(root, gateway_path, gateway_path); !kind)
    return std::unexpected(std::move(kind.error()));
  // Yields the open parent folder and the last name component, and renameat below works on these
  // instead of resolving the whole path again.
  auto spot = VQ_TRY(beneath::locate(root, gateway_path, true, gateway_path));
  // An empty name_ means the blob was already installed, discarded or moved from.
  if (!blob.finished_ || blob.name_.empty())
    return std::unexpected(
        DriveError::io(error::op::kVerifiedWrite, local, fsutil::IoError::other("no finished download")));
  if (::renameat(blob.root_.fd(), blob.name_.c_str(), spot->dir.fd(), spot->name.c_str()) != 0)
    return std::unexpected(io_errno(error::op::kVerifiedWrite, local, errno));
  // Cleared before the fsync, so the blob no longer claims the file even if that fails. An error
  // from there on means the document is in place but its new name may not survive a crash.
  blob.name_.clear();
  // The new name is durable once its folder is.
  if (::fsync(spot->dir.fd()) != 0) return std::unexpected(io_errno(error::op::kVerifiedWrite, local, errno));
  return {};
}

DriveResult<> write_verified(const DriveRoot& root, std::string_view gateway_path, std::string_view content,
                             const ContentHash& expected) {
  // A refused path fails here, before any content is staged.
  VQ_TRY(root.file(gateway_path));
  auto blob = VQ_TRY(stage(root, content, expected));
  return install(root, blob, gateway_path);
}

DriveResult<> move_file(const DriveRoot& root, std::string_view from, std::string_view to) {
  VQ_TRY(root.file(from));
  VQ_TRY(root.file(to));
  return beneath::move(root, from, to, to);
}

DriveResult<std::optional<fs::path>> move_to_trash(const DriveRoot& root, std::string_view gateway_path) {
  auto local = VQ_TRY(root.file(gateway_path));
  auto kind = VQ_TRY(beneath::kind_of(root, gateway_path, gateway_path));
  // A folder, link or device there now is the user's, not the document's file:
  // a folder may hold other documents and files never uploaded.
  if (kind != beneath::Kind::File) return std::optional<fs::path>();
  // Keeping the gateway path's folders below the stamp lets a/plan.md and b/plan.md be trashed
  // under the same stamp without colliding.
  const std::string relative = std::string(drive::root::kTrashDirName) + "/" +
                               state::file_stamp(std::chrono::system_clock::now()) + "/" + std::string(gateway_path);
  if (auto moved = beneath::move(root, gateway_path, relative, gateway_path); !moved)
    return std::unexpected(std::move(moved.error()));
  // Runs only after the move succeeded; a folder that cannot be removed does not turn the trashing
  // into an error.
  remove_emptied_folders(root, gateway_path);
  return std::optional<fs::path>(root.dir / fs::path(relative));
}

void remove_emptied_folders(const DriveRoot& root, std::string_view gateway_path) {
  // For a/b/c.md this tries a/b, then a, and stops when no slash is left. The test for slash > 0
  // also keeps slash - 1 from wrapping around.
  for (auto slash = gateway_path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = gateway_path.rfind('/', slash - 1)) {
    const auto folder = gateway_path.substr(0, slash);
    // Passes false so that looking for a folder does not create it; a missing folder ends the
    // walk.
    auto spot = beneath::locate(root, folder, false, folder);
    if (!spot || !*spot) return;
    // Only an empty folder goes: rmdir refuses one that holds anything.
    if (::unlinkat((*spot)->dir.fd(), (*spot)->name.c_str(), AT_REMOVEDIR) != 0) return;
  }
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
  // Only the last dot splits, so a.tar.gz keeps .gz behind the conflict text. A leading dot does
  // not count: .env is all stem and has no extension.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string tail = " (conflict from " + std::string(device_label) + ")";
  if (n >= 2) tail += " " + std::to_string(n);
  if (ext) tail += "." + std::string(*ext);
  // A name too long for the file system loses the end of its stem, cut between
  // characters, so that a long document still gets its conflict copy.
  if (stem.size() + tail.size() > NAME_MAX && tail.size() < NAME_MAX) {
    // With a NAME_MAX of 255 and a tail of 30 bytes, keep is 225. If byte 225 continues a UTF-8
    // character, keep steps back to that character's first byte and the whole character is
    // dropped. If nothing of the stem would remain, the name stays too long.
    std::size_t keep = NAME_MAX - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    if (keep > 0) stem = stem.substr(0, keep);
  }
  std::string out = std::string(stem) + tail;
  // An empty folder cannot tell "no slash" from "slash at the start", so the path itself is asked
  // again.
  const bool has_folder = gateway_path.rfind('/') != std::string_view::npos;
  return has_folder ? std::string(folder) + "/" + out : out;
}

DriveResult<std::string> free_conflict_sibling(const DriveRoot& root, std::string_view gateway_path,
                                               std::string_view device_label) {
  // Anything at the name, a folder or link included, moves on to the next n. The number sits in
  // the tail, which is never shortened, so long names still differ. The name found is not
  // reserved.
  for (std::uint64_t n = 1;; ++n) {
    auto name = conflict_sibling_name(gateway_path, device_label, n);
    VQ_TRY(root.file(name));
    auto kind = VQ_TRY(beneath::kind_of(root, name, name));
    if (kind == beneath::Kind::None) return name;
  }
}

DriveResult<DriveEntryState> synced_entry(const fs::path& path, const DocumentId& document_id,
                                          const DocumentRevisionId& revision_id, const ContentHash& sha256) {
  // Read before the metadata: taken afterwards, the clock could already show a later second than
  // the one in which the file's time was read. The digest and revision are recorded as given,
  // without hashing the file.
  const auto read_from = scan::clock_second();
  auto meta = VQ_TRY(scan::metadata(path));
  return DriveEntryState{document_id, revision_id, sha256, scan::recordable_time(meta.mtime_unix, read_from),
                         meta.size};
}

DriveResult<bool> file_exists(const DriveRoot& root, std::string_view gateway_path) {
  VQ_TRY(root.file(gateway_path));
  auto kind = VQ_TRY(beneath::file_or_none(root, gateway_path, gateway_path));
  return kind == beneath::Kind::File;
}

}  // namespace veltranquist_bridge::drive::write
