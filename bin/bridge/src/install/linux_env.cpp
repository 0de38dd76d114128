/*
 * Points Claude Code at the gateway on Linux through two files: a small shell file that exports
 * the address and a token command, and a marked block in the login profile that sources it.
 * `apply` checks its inputs, writes the shell file and then the profile, and hands both back to
 * the sudo user. `remove` keeps no record of its own. It knows the bridge's work by the shell
 * file's opening line and the block's markers, so those texts are a contract between the two
 * functions.
 */
#include <veltranquist_bridge/install/linux_env.hpp>

#include <system_error>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install::linux_env {

namespace {

namespace fs = std::filesystem;
using config::cat;
using mdm::MdmError;

// For report lines only: bytes that are not UTF-8 are replaced, so the result must not be used to
// open the file.
std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }

// `remove` deletes env.sh only when it opens with exactly this line. After a change of wording or
// slug, files written earlier would no longer be recognised.
std::string first_line() {
  return cat("# Written by `", brand::get().slug, " install --apply`; removed by uninstall.");
}
// `find_block` searches for these exact markers, so a changed text would leave old blocks in place
// and add a second one beside them.
std::string block_start() { return cat("# >>> ", brand::get().slug, " managed block >>>"); }
std::string block_end() { return cat("# <<< ", brand::get().slug, " managed block <<<"); }

// The line range [begin, end) of the managed block, end past its last line's
// line feed; none when the file has no complete block.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text) {
  const std::string start = block_start() + "\n";
  const std::string stop = block_end();
  std::size_t begin = 0;
  for (;;) {
    begin = text.find(start, begin);
    if (begin == std::string_view::npos) return std::nullopt;
    // A marker counts only at the start of a line; one quoted in the middle of a user's line is
    // stepped over and the search goes on.
    if (begin == 0 || text[begin - 1] == '\n') break;
    begin += start.size();
  }
  const auto last = text.find(stop, begin + start.size());
  if (last == std::string_view::npos) return std::nullopt;
  std::size_t end = last + stop.size();
  // A block that ends the file without a line feed is still complete, so the line feed is taken
  // only when present.
  if (end < text.size() && text[end] == '\n') ++end;
  return std::pair{begin, end};
}

// A missing file reads as empty text, so callers need no separate case for it; only a failed read
// is an error.
mdm::MdmResult<std::string> read_text(const Path& path, std::string_view action) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(MdmError::Io{action, path, std::move(text.error())});
  return text->value_or(std::string());
}

}  // namespace

std::optional<Path> env_file_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "env.sh";
}

std::optional<Path> profile_path() {
  auto home = basedirs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".profile";
}

// The opening line must stay first, since `remove` looks for it there. `$(` stands outside the
// quoting so that the shell runs the helper; only the origin and the binary's path are quoted.
std::string env_file_text(std::string_view origin, const Path& binary) {
  return cat(first_line(), "\nexport ANTHROPIC_BASE_URL=", elevation::shell_quote(origin),
             "\nexport ANTHROPIC_AUTH_TOKEN=$(", elevation::shell_quote(binary.native()),
             " credential-helper --host claude-code)\n");
}

// The `[ -r` test keeps a login shell quiet when env.sh is gone. Replacing the block where it
// stands makes a second run with the same path yield the same text.
std::string with_block(std::string_view profile, const Path& env_file) {
  const std::string quoted = elevation::shell_quote(env_file.string());
  const std::string block = cat(block_start(), "\n[ -r ", quoted, " ] && . ", quoted, "\n", block_end(), "\n");
  if (auto at = find_block(profile)) {
    return cat(profile.substr(0, at->first), block, profile.substr(at->second));
  }
  std::string out(profile);
  // Without this line feed the start marker would join the user's last line, as in "export A=1#
  // >>>", and `find_block` would not see it again.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + block;
}

std::string without_block(std::string_view profile) {
  auto at = find_block(profile);
  if (!at) return std::string(profile);
  return cat(profile.substr(0, at->first), profile.substr(at->second));
}

mdm::MdmResult<mdm::MdmApplication> apply(std::string_view origin, const Path& binary, const Platform& platform) {
  // The origin is checked and both paths are resolved before the first write, so a failure in any
  // of these leaves the disk untouched.
  if (auto ok = mdm::desktop_prefs::check_gateway_url(origin); !ok) return std::unexpected(std::move(ok.error()));
  auto env_file = env_file_path();
  if (!env_file) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  auto profile = profile_path();
  if (!profile) return std::unexpected(MdmError::Resolve{"the home directory"});

  mdm::MdmApplication report;
  std::error_code ec;
  fs::create_directories(env_file->parent_path(), ec);
  if (ec) return std::unexpected(MdmError::Io{"create", env_file->parent_path(), fsutil::IoError(ec, ec.message())});
  const std::string env_text = env_file_text(origin, binary);
  // World-readable is enough here: the file holds the command that fetches the token, not the
  // token.
  if (auto w = fsutil::write_if_changed(*env_file, env_text, fsutil::kMode0644); !w)
    return std::unexpected(MdmError::Io{"write", *env_file, std::move(w.error())});
  auto env_receipt = fsutil::FileReceipt::verify(*env_file, env_text);
  if (!env_receipt) return std::unexpected(MdmError::Io{"verify", *env_file, std::move(env_receipt.error())});
  report.files.push_back(std::move(*env_receipt));
  report.lines.push_back(cat("wrote ", display(*env_file), " (ANTHROPIC_BASE_URL, ANTHROPIC_AUTH_TOKEN)"));

  // The profile comes after env.sh, so the block is not added for a file that could not be
  // written.
  auto before = read_text(*profile, "read");
  if (!before) return std::unexpected(std::move(before.error()));
  const std::string after = with_block(*before, *env_file);
  // An existing profile keeps its own mode; 0644 is for a new one.
  if (auto w = fsutil::write_if_changed(*profile, after, fsutil::mode_or(*profile, fsutil::kMode0644)); !w)
    return std::unexpected(MdmError::Io{"write", *profile, std::move(w.error())});
  auto profile_receipt = fsutil::FileReceipt::verify(*profile, after);
  if (!profile_receipt) return std::unexpected(MdmError::Io{"verify", *profile, std::move(profile_receipt.error())});
  report.files.push_back(std::move(*profile_receipt));
  report.lines.push_back(cat(display(*profile), ": the managed block sources it in new login shells (this shell: . ",
                             elevation::shell_quote(env_file->string()), ")"));

  // Under sudo both would otherwise stay root's, in the user's own folders.
  for (const Path& path : {env_file->parent_path(), *profile}) {
    // The folder's tree includes env.sh, so the file needs no entry of its own. `made_here` stays
    // false, which limits the change to paths in the sudo user's home.
    if (auto mine = hand_back_to_sudo_user(path, platform); !mine)
      return std::unexpected(MdmError::Io{"hand back", path, std::move(mine.error())});
  }
  return report;
}

// An unresolved path is skipped, not reported. If the profile step fails after env.sh is gone, the
// block left behind does nothing, because its `-r` test fails.
mdm::MdmResult<std::vector<Path>> remove() {
  std::vector<Path> removed;
  if (auto env_file = env_file_path()) {
    // A missing env.sh reads as empty, fails the opening-line test below and is not listed as
    // removed.
    auto text = read_text(*env_file, "read");
    if (!text) return std::unexpected(std::move(text.error()));
    // A file of that name the user wrote stays.
    if (text->starts_with(first_line() + "\n")) {
      if (auto r = fsutil::remove::remove_verified(*env_file); !r)
        return std::unexpected(MdmError::Io{"remove", *env_file, std::move(r.error())});
      removed.push_back(*env_file);
    }
  }
  if (auto profile = profile_path()) {
    auto text = read_text(*profile, "read");
    if (!text) return std::unexpected(std::move(text.error()));
    // `without_block` returns the text unchanged when there is no block, so equality means there
    // is nothing to write.
    const std::string rest = without_block(*text);
    if (rest != *text) {
      // A ~/.profile that held only the block was the bridge's.
      auto done = rest.empty()
                      ? fsutil::remove::remove_verified(*profile)
                      : fsutil::atomic_write_with_mode(*profile, rest, fsutil::mode_or(*profile, fsutil::kMode0644));
      if (!done) return std::unexpected(MdmError::Io{"write", *profile, std::move(done.error())});
      removed.push_back(*profile);
    }
  }
  return removed;
}

}  // namespace veltranquist_bridge::install::linux_env
