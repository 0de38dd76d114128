/*
 * Tests access by trying it: private files are opened for reading, and folders receive a
 * short-lived probe file. The outcome thus reflects permissions, ownership and mount state
 * together, which mode bits alone would not show. check_private_files gathers all its failures
 * into one line, while the two folder checks stop at their first problem. Running them has effects
 * on disk, as write_probe creates and removes a file.
 */
#include <veltranquist_bridge/cli/doctor/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <expected>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

namespace veltranquist_bridge::cli::doctor::filesystem {

namespace fs = std::filesystem;
namespace vb = veltranquist_bridge;
namespace dirs = config::paths::dirs;

namespace {

constexpr std::string_view kProbeName = ".qj-bridge-writeprobe";

char type_char(mode_t m) {
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '-';
}

// An empty probe file in `dir`, removed again at once.
std::expected<void, std::string> write_probe(const fs::path& dir) {
  const fs::path probe = dir / std::string(kProbeName);
  // O_TRUNC accepts a probe left over from an interrupted run, and mode 0600 keeps the file to its
  // owner. The descriptor serves only to prove that creation works; nothing is written to it.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fsutil::IoError::from_errno(errno).message());
  ::close(fd);
  fsutil::remove::remove_leftover_file(probe);
  return {};
}

}  // namespace

// Follows symbolic links, so the text describes the target, and a dangling link gives the error
// form.
std::string mode_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "<" + fsutil::IoError::from_errno(errno).message() + ">";
  char octal[16];
  // Six digits with leading zeros keep the file type visible: a folder of mode 0700 has st_mode
  // 040700 and prints as `0o040700 (drwx------)`.
  std::snprintf(octal, sizeof octal, "0o%06o", static_cast<unsigned>(st.st_mode));
  std::string symbolic(1, type_char(st.st_mode));
  const char* rwx = "rwxrwxrwx";
  // Shifts one bit from owner-read (0400) down to other-execute (0001). For mode 0640, bits 0400,
  // 0200 and 0040 are set, at i = 0, 1 and 3, giving `rw-r-----`.
  for (int i = 0; i < 9; ++i) symbolic += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  return std::string(octal) + " (" + symbolic + ")";
}

// Files that do not exist are no fault here; only one that exists and will not open is reported.
Check check_private_files() {
  constexpr std::string_view kLabel = "private files";
  auto config = config::config_path();
  if (!config) return Check::fail(kLabel, "no config dir resolvable");
  if (!config->has_parent_path()) return Check::fail(kLabel, "config path has no parent");
  const fs::path folder = config->parent_path();
  // The extension is replaced on a copy, so `name.toml` stays in the list beside `name.toml.lock`.
  std::vector<fs::path> candidates{*config, fs::path(*config).replace_extension("toml.lock")};
  for (auto path :
       {vb::proxy::secret::secret_path(), vb::proxy::identity::install_id_path(), vb::proxy::portfile::portfile_path()})
    if (path) candidates.push_back(*path);
  // Where login writes the token: a configuration file moved by the brand's
  // variable does not move it.
  auto layout = auth::setup::resolve_paths();
  // When the login paths do not resolve, the token is looked for beside the configuration file
  // under the brand's file name.
  candidates.push_back(layout ? layout->pat_file : folder / std::string(brand::get().pat_file_name));

  std::vector<std::string> entries;
  for (const auto& path : candidates) {
    std::error_code ec;
    // Looks at the entry itself, not its target, so a dangling link counts as present and is
    // reported when the open below fails.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Taken before mode_text runs, because its own system call may overwrite errno.
    const std::string error = fsutil::IoError::from_errno(errno).message();
    entries.push_back(path.string() + " (" + error + "; " + mode_text(path) + ")");
  }
  if (!entries.empty()) {
    return Check::fail(kLabel, join(entries, "; ") +
                                   " — start the bridge once to repair a file this user owns, or delete the file as an "
                                   "administrator and start the bridge again");
  }
  return Check::ok(kLabel, "every private file under " + folder.string() + " opens for this user");
}

// All three folders must resolve before any is created, so a resolution failure leaves the disk
// untouched.
Check check_bridge_working_dir() {
  constexpr std::string_view kLabel = "bridge working dir";
  auto staging = dirs::bridge_staging_dir();
  if (!staging)
    return Check::fail(kLabel, "could not resolve LOCALAPPDATA / state dir — bridge_working_dir() returned None");
  auto updates = dirs::bridge_update_dir();
  if (!updates) return Check::fail(kLabel, "could not resolve LOCALAPPDATA / state dir for updates");
  auto metadata = dirs::bridge_metadata_dir();
  if (!metadata) return Check::fail(kLabel, "could not resolve LOCALAPPDATA / state dir for metadata");
  const std::pair<std::string_view, fs::path> folders[] = {
      {"staging", *staging}, {"updates", *updates}, {"metadata", *metadata}};
  for (const auto& [name, dir] : folders) {
    std::error_code ec;
    // A folder that already exists is not an error, so repeated runs pass through here unchanged.
    fs::create_directories(dir, ec);
    if (ec)
      return Check::fail(kLabel, "cannot create " + std::string(name) + " at " + dir.string() + ": " + ec.message());
    // Creating the folder is not proof enough: one that already existed may still refuse writes.
    if (auto probe = write_probe(dir); !probe) {
      return Check::fail(kLabel, "cannot write " + std::string(name) + " at " + dir.string() +
                                     " — sync will fail with `Access is denied`: " + probe.error());
    }
  }
  auto working = dirs::bridge_working_dir();
  return Check::ok(kLabel,
                   "staging+metadata writable under " + (working ? working->string() : std::string("<unresolved>")));
}

// Unlike the working folders, a missing org-plugins folder is not created, only reported as a
// warning that names the install command.
Check check_org_plugins_writable() {
  constexpr std::string_view kLabel = "org-plugins writable";
  const fs::path dir = config::paths::org_plugins_effective().path;
  const std::string slug(brand::get().slug);
  if (dir.empty()) return Check::warn(kLabel, "no org-plugins location resolvable");
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return Check::warn(kLabel, dir.string() + " not present — run `" + slug + " install --apply`");
  if (auto probe = write_probe(dir); !probe) {
    return Check::fail(kLabel, dir.string() + " is NOT writable by the current user (" + probe.error() +
                                   ") — re-run `" + slug +
                                   " install --apply` to restore the user-Modify ACL grant (will prompt for UAC)");
  }
  return Check::ok(kLabel, dir.string() + " is writable by the current user");
}

}  // namespace veltranquist_bridge::cli::doctor::filesystem
