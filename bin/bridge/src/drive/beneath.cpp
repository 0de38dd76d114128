/*
 * Turns "/"-separated paths below the Drive folder into operations relative to an open folder
 * descriptor. locate walks the path and ends in a Spot, the opened parent folder with the last
 * name still unresolved; kind_of, open_regular and move start from that Spot and act through its
 * descriptor. A name or kind that is not allowed becomes PathRefused with the gateway path, while
 * other failures become I/O errors with the local path.
 */
#include <veltranquist_bridge/drive/beneath.hpp>
#include <veltranquist_bridge/try.hpp>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltranquist_bridge::drive::beneath {

namespace fs = std::filesystem;
using Reason = DriveError::PathRefused::Reason;

namespace {

DriveError refused(std::string_view shown, Reason reason) {
  return DriveError(DriveError::PathRefused{std::string(shown), reason});
}

// The refusal an errno of a name lookup stands for, if it is one.
std::optional<Reason> refusal_of(int err) {
  if (err == ENAMETOOLONG) return Reason::NameTooLong;
  if (err == EILSEQ) return Reason::Unrepresentable;
  return std::nullopt;
}

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Special;
}

// What `name` in `dir` is; None when nothing is there.
std::expected<Kind, int> stat_kind(const fsutil::beneath::Root& dir, const std::string& name) {
  // The result has two levels: an error, or an optional that is empty when the name is absent. The
  // errno is passed on bare so that the caller can choose between a refusal and an I/O error.
  auto st = dir.status(name);
  if (!st) return std::unexpected(st.error().code().value());
  if (!*st) return Kind::None;
  return kind_of_mode((*st)->st_mode);
}

DriveError io(std::string_view op, const DriveRoot& root, std::string_view relative, int err) {
  return DriveError::io(op, root.dir / fs::path(std::string(relative)), fsutil::IoError::from_errno(err));
}

}  // namespace

DriveResult<fsutil::File> open_root(const DriveRoot& root) {
  // O_DIRECTORY makes the open fail when the path is something other than a folder.
  auto dir = fsutil::File::open(root.dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(DriveError::io(error::op::kOpenFolder, root.dir, dir.error()));
  return std::move(*dir);
}

DriveResult<std::optional<Spot>> locate(const DriveRoot& root, std::string_view relative, bool create,
                                        std::string_view shown) {
  // Every name is checked before any folder is made.
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    const auto seg = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A NUL would cut the name short at the system call.
    if (seg.find('\0') != std::string_view::npos) return std::unexpected(refused(shown, Reason::Unrepresentable));
    // NAME_MAX counts bytes, not characters, so a name of accented letters reaches it sooner. With
    // the usual 255, a 255-byte name passes and 256 is refused.
    if (seg.size() > NAME_MAX) return std::unexpected(refused(shown, Reason::NameTooLong));
    // The empty segment covers an empty path, a leading or trailing slash and a doubled one:
    // "a//b" splits into "a", "" and "b".
    if (seg.empty() || seg == "." || seg == "..")
      return std::unexpected(DriveError(DriveError::BadPath{std::string(shown)}));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto dir = fsutil::beneath::Root::open(root.dir);
  if (!dir) {
    // Nothing is below a Drive folder that is not there yet.
    if (!create && dir.error().is_not_found()) return std::optional<Spot>();
    // With `create` a missing Drive folder is an error: folders are made below the root, but not
    // the root itself.
    return std::unexpected(DriveError::io(error::op::kOpenFolder, root.dir, dir.error().code()));
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::string seg(
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // The last segment is neither opened nor looked up here: "a/b/c.txt" gives the open folder a/b
    // and the name "c.txt", and whether something is there is for the caller to find out.
    if (slash == std::string_view::npos) return std::optional<Spot>(Spot{std::move(*dir), seg});
    // The path up to and including this segment, for the error text: at "b" in "a/b/c" it is
    // "a/b".
    const auto walked = relative.substr(0, slash);
    for (int attempt = 0;; ++attempt) {
      auto next = dir->subfolder(seg);
      if (next) {
        *dir = std::move(*next);
        break;
      }
      const int err = next.error().code().value();
      if (auto reason = refusal_of(err)) return std::unexpected(refused(shown, *reason));
      // One creation per segment at most, so the loop ends even if the folder keeps vanishing.
      // EEXIST is accepted because another process may have made the name in between; opening it
      // again shows whether it is a folder.
      if (err == ENOENT && create && attempt == 0) {
        // Made as the user's umask says, like anything else made in their Drive folder.
        if (::mkdirat(dir->fd(), seg.c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(io(error::op::kCreateFolder, root, walked, errno));
        continue;
      }
      if (err == ENOENT) return std::optional<Spot>();
      // These codes do not tell a link from a plain file or a device, so the name itself is looked
      // at. A regular file in the middle of the path stays an I/O error.
      if (err == ELOOP || err == ENOTDIR) {
        auto kind = stat_kind(*dir, seg);
        if (kind && *kind == Kind::Link) return std::unexpected(refused(shown, Reason::Link));
        if (kind && *kind == Kind::Special) return std::unexpected(refused(shown, Reason::Special));
      }
      return std::unexpected(io(create ? error::op::kCreateFolder : error::op::kOpenFolder, root, walked, err));
    }
    start = slash + 1;
  }
}

DriveResult<Kind> kind_of(const DriveRoot& root, std::string_view relative, std::string_view shown) {
  auto spot = VQ_TRY(locate(root, relative, false, shown));
  if (!spot) return Kind::None;
  auto kind = stat_kind(spot->dir, spot->name);
  if (!kind) {
    if (auto reason = refusal_of(kind.error())) return std::unexpected(refused(shown, *reason));
    return std::unexpected(io(error::op::kStat, root, relative, kind.error()));
  }
  return *kind;
}

DriveResult<Kind> file_or_none(const DriveRoot& root, std::string_view relative, std::string_view shown) {
  auto kind = kind_of(root, relative, shown);
  if (!kind) return kind;
  if (*kind == Kind::Link) return std::unexpected(refused(shown, Reason::Link));
  // A folder gets the same reason as a device or pipe, so a caller cannot tell them apart by the
  // reason.
  if (*kind == Kind::Folder || *kind == Kind::Special) return std::unexpected(refused(shown, Reason::Special));
  return kind;
}

DriveResult<std::optional<fsutil::File>> open_regular(const DriveRoot& root, std::string_view relative,
                                                      std::string_view shown) {
  auto spot = VQ_TRY(locate(root, relative, false, shown));
  if (!spot) return std::optional<fsutil::File>();
  // Looked at before opening: opening a device can itself do something.
  auto kind = stat_kind(spot->dir, spot->name);
  // When the look itself failed, none of these three tests applies and the open below reports its
  // own error.
  if (kind && *kind == Kind::None) return std::optional<fsutil::File>();
  if (kind && *kind == Kind::Link) return std::unexpected(refused(shown, Reason::Link));
  if (kind && *kind != Kind::File) return std::unexpected(refused(shown, Reason::Special));
  // With O_NONBLOCK, a pipe that took the name after the look does not make the open wait for a
  // writer.
  auto file = spot->dir.open_file(spot->name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    const int err = file.error().code().value();
    if (err == ENOENT) return std::optional<fsutil::File>();
    if (err == ELOOP) return std::unexpected(refused(shown, Reason::Link));
    return std::unexpected(io(error::op::kOpenForHashing, root, relative, err));
  }
  // Something else may have taken the name since it was looked at.
  struct stat st {};
  // Asks about the descriptor, not the name, so the answer holds for the very file that was
  // opened.
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(io(error::op::kStat, root, relative, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(shown, Reason::Special));
  return std::optional<fsutil::File>(std::move(*file));
}

DriveResult<> move(const DriveRoot& root, std::string_view from, std::string_view to, std::string_view shown) {
  // The source comes first: if a folder on its way is missing, the move fails before any folder is
  // made for `to`.
  auto source = VQ_TRY(locate(root, from, false, shown));
  if (!source) return std::unexpected(io(error::op::kMove, root, from, ENOENT));
  auto dest = VQ_TRY(locate(root, to, true, shown));
  // A rename replaces an existing file at the target name without asking, so a caller that wants
  // to keep it must look first.
  if (::renameat(source->dir.fd(), source->name.c_str(), dest->dir.fd(), dest->name.c_str()) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (auto reason = refusal_of(err)) return std::unexpected(refused(shown, *reason));
    return std::unexpected(io(error::op::kMove, root, from, err));
  }
  return {};
}

}  // namespace veltranquist_bridge::drive::beneath
