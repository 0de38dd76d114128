/*
 * Reads and creates small private files through a set of file operations that the caller passes
 * in; real_ops is the set that works on the disk. read_or_repair returns the trimmed text, or
 * removes a file it is denied access to so that a new one can be made. mint then creates the file
 * only if none exists, so processes racing for the same path settle on the text of whichever came
 * first.
 */
#include <veltranquist_bridge/proxy/private_file.hpp>

#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::proxy::private_file {

// The set is built once, on first use, and lives until the program ends, so callers may keep the
// reference.
const Ops& real_ops() {
  static const Ops ops{
      [](const std::filesystem::path& p) { return fsutil::read_optional(p); },
      [](const std::filesystem::path& p) { return fsutil::remove::remove_verified(p); },
      [](const std::filesystem::path& p, std::string_view bytes) {
        return fsutil::create_new_with_mode(p, bytes, fsutil::kMode0600);
      },
  };
  return ops;
}

std::string_view trim(std::string_view s) { return veltranquist_identifiers::unicode::trim(s); }

std::string UnreadableFile::message() const {
  return path.string() + " cannot be read (" + source.message() +
         "); this account does not own the file and cannot repair it. Use \"Reset local proxy secret\" in the app "
         "or delete the file (as an administrator if needed), start the bridge again, then repair each agent";
}

fsutil::IoError UnreadableFile::into_io() const {
  return fsutil::IoError(std::make_error_code(std::errc::permission_denied), message());
}

// Joins both causes, since the removal error alone would not say why removal was tried.
std::string UnremovableFile::message() const {
  return cause.message() + "; it could not be removed either: " + removal.message();
}

fsutil::IoResult<Read> read_or_repair(const std::filesystem::path& path, const Ops& ops, std::string_view log_target,
                                      std::string_view remediation) {
  auto text = ops.read(path);
  if (text) {
    if (!*text) return Read{};
    return Read{std::string(trim(**text)), false};
  }
  // Only a denied read leads to removal. After other errors the file stays, as its content may
  // still be good.
  if (!text.error().is(std::errc::permission_denied)) return std::unexpected(text.error());
  if (auto removed = ops.remove(path); !removed) {
    // The caller gets one permission-denied error whose text holds the read failure, the removal
    // failure and the advice to the user.
    UnremovableFile both{text.error(), removed.error()};
    return std::unexpected(UnreadableFile{path, fsutil::IoError(text.error().code(), both.message())}.into_io());
  }
  if (remediation.empty()) {
    obs::warn(log_target, "private file was unreadable and could not be repaired; removed so it is minted afresh",
              {{"path", path.string()}, {"error", text.error().message()}});
  } else {
    obs::warn(log_target, "private file was unreadable and could not be repaired; removed so it is minted afresh",
              {{"path", path.string()}, {"error", text.error().message()}, {"remediation", std::string(remediation)}});
  }
  // There is no text, just as for an absent file; the flag is what tells that a file was removed.
  return Read{std::nullopt, true};
}

// Callers must go on with the returned text, not the one they passed: when another process created
// the file first, its trimmed text comes back with the flag false.
fsutil::IoResult<Minted> mint(const std::filesystem::path& path, const std::string& text, const Ops& ops) {
  // A file that vanishes between our failed create and the read of the
  // winner's text is created again; a few rounds settle any race.
  for (int round = 0;; ++round) {
    auto created = ops.create_new(path, text);
    // The file's path with the cause: "No space left on device" alone does not say which disk.
    if (!created) return std::unexpected(fsutil::io_context("create " + path.string(), created.error()));
    if (*created) return Minted{text, true};
    auto winner = ops.read(path);
    if (!winner) return std::unexpected(winner.error());
    if (*winner) return Minted{std::string(trim(**winner)), false};
    // Rounds run from 0 to 4, so the fifth failed create followed by a vanished file gives up.
    if (round >= 4)
      return std::unexpected(fsutil::IoError::other(path.string() + ": kept disappearing while it was created"));
  }
}

}  // namespace veltranquist_bridge::proxy::private_file
