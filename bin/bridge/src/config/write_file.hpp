#pragma once
// The locked edit protocol for the configuration file: lock, read, parse, edit,
// re-read, atomic write. Bridge processes (desktop app, commands, the periodic
// sync job) serialise on an advisory lock beside the file; writers that take no
// lock (a text editor) are caught by the re-read before the write.
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>

#include <expected>
#include <filesystem>

namespace veltranquist_bridge::config::write {

// The lock file of a configuration path: its extension replaced by "toml.lock"
// (quenvar-bridge.toml -> quenvar-bridge.toml.lock, settings -> settings.toml.lock).
std::filesystem::path lock_path(const std::filesystem::path& config);

struct LockOpenOptions {
  bool create = true;  // create with mode 0600 when missing; never truncated
};

// Opens the lock file for reading and writing; failure is Write naming it.
[[nodiscard]] std::expected<fsutil::FileLock, ConfigWriteError> open_lock(const std::filesystem::path& lock,
                                                                          LockOpenOptions options = {});

struct EditOptions {
  // An edit that leaves only white space removes the file instead of writing it.
  bool remove_when_blank = false;
};

// Runs an edit on the file's document under the exclusive edit lock and writes
// the result atomically with mode 0600. Nothing is written when parsing, the
// edit or the re-read check fails.
[[nodiscard]] std::expected<void, ConfigWriteError> edit_file(const std::filesystem::path& path, const Edit& edit,
                                                              EditOptions options = {});

// edit_file on the configuration path of this installation.
[[nodiscard]] std::expected<void, ConfigWriteError> edit(const Edit& edit);

}  // namespace veltranquist_bridge::config::write
