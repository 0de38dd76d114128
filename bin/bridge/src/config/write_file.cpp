/*
 * Carries one edit of a configuration file from lock to replacement. edit finds the path and hands
 * it to edit_file, which makes the parent directory, takes the lock, parses the text, runs the
 * callback on the document, and compares the file with its first reading before replacing or
 * removing it. Errors of the file helpers become text inside a ConfigWriteError that names the
 * path concerned.
 */
#include <veltranquist_bridge/config/write_file.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_json/white_space.hpp>

#include <optional>
#include <string>
#include <system_error>

namespace veltranquist_bridge::config::write {

namespace fs = std::filesystem;

namespace {

// On Linux, 13 gives "Permission denied (os error 13)".
std::string os_error(int err) { return cat(std::system_category().message(err), " (os error ", err, ")"); }

[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_text(const fs::path& path) {
  auto r = fsutil::read_optional(path);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

[[nodiscard]] std::expected<void, std::string> create_dir_all_0700(const fs::path& dir) {
  auto r = fsutil::create_dir_all_mode_0700(dir);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

fs::path lock_path(const fs::path& config) {
  fs::path lock = config;
  lock.replace_extension("toml.lock");
  return lock;
}

std::expected<fsutil::FileLock, ConfigWriteError> open_lock(const fs::path& lock, LockOpenOptions options) {
  auto file = fsutil::FileLock::open(lock, {.mode = fsutil::kMode0600, .create = options.create});
  if (!file) return std::unexpected(ConfigWriteError::Write{lock, os_error(file.error().code().value())});
  return std::move(*file);
}

std::expected<void, ConfigWriteError> edit_file(const fs::path& path, const Edit& edit, EditOptions options) {
  using E = ConfigWriteError;
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, so there is no directory to make.
  if (!parent.empty()) {
    std::error_code ec;
    // A missing parent leaves ec clear; ec is set when its state cannot be determined, and the
    // edit then stops instead of trying to create it.
    bool exists = fs::exists(parent, ec);
    if (ec) return std::unexpected(E::Read{parent, os_error(ec.value())});
    if (!exists) {
      if (auto r = create_dir_all_0700(parent); !r) return std::unexpected(E::Write{parent, r.error()});
    }
  }

  const fs::path lock = lock_path(path);
  // lock_file has to live until the function returns, so that the reads, the callback and the
  // write all happen under one lock.
  auto lock_file = VQ_TRY(open_lock(lock));
  // Waits as long as another edit holds the lock; the lock goes with the descriptor.
  if (auto locked = lock_file.lock(); !locked)
    return std::unexpected(E::Write{lock, os_error(locked.error().code().value())});

  auto before = read_optional_text(path);
  if (!before) return std::unexpected(E::Read{path, before.error()});
  // A missing file parses as an empty document, so the first edit can create it.
  auto doc = toml_doc::Document::parse(before->value_or(""));
  if (!doc) return std::unexpected(E::Malformed{path, std::make_shared<const toml_doc::ParseError>(doc.error())});

  // The callback's error goes back unchanged, with the configuration file untouched.
  if (auto r = edit(*doc); !r) return r;

  auto after = read_optional_text(path);
  if (!after) return std::unexpected(E::Read{path, after.error()});
  // Compares the optionals, not just the texts: a file that was missing before and is now present
  // but empty counts as a change.
  if (*after != *before) return std::unexpected(E::ConcurrentEdit{path});

  if (options.remove_when_blank && veltranquist_json::is_blank(doc->text())) {
    if (auto r = fsutil::remove::remove_verified(path); !r) return std::unexpected(E::Write{path, r.error().message()});
    return {};
  }
  if (auto r = fsutil::atomic_write_0600(path, doc->text()); !r)
    return std::unexpected(E::Write{path, r.error().message()});
  return {};
}

std::expected<void, ConfigWriteError> edit(const Edit& change) {
  auto path = config::config_path();
  if (!path) return std::unexpected(ConfigWriteError::PathUnresolvable{});
  return edit_file(*path, change);
}

}  // namespace veltranquist_bridge::config::write
