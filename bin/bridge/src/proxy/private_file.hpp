#pragma once
// The small private files of the proxy (loopback secret, install identity):
// read with the repair of a file this account may not read, and minted so
// that two processes racing to create one both end up with the same text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::proxy::private_file {

// The file operations, replaceable so tests can stand in for failures that a
// root test run cannot provoke (permission denied).
struct Ops {
  std::function<fsutil::IoResult<std::optional<std::string>>(const std::filesystem::path&)> read;
  std::function<fsutil::IoResult<>(const std::filesystem::path&)> remove;
  std::function<fsutil::IoResult<bool>(const std::filesystem::path&, std::string_view)> create_new;
};
const Ops& real_ops();

// "{path} cannot be read ({source}); this account does not own the file ..."
struct UnreadableFile {
  std::filesystem::path path;
  fsutil::IoError source;
  std::string message() const;
  // Permission denied, as the read was.
  fsutil::IoError into_io() const;
};

// "{cause}; it could not be removed either: {removal}"
struct UnremovableFile {
  fsutil::IoError cause;
  fsutil::IoError removal;
  std::string message() const;
};

// The text of the file trimmed of white space, or none when it is absent or
// was unreadable and has been removed (the caller then mints). A removal that
// fails is `UnreadableFile` wrapping `UnremovableFile`.
struct Read {
  std::optional<std::string> text;
  bool repaired = false;
};
[[nodiscard]] fsutil::IoResult<Read> read_or_repair(const std::filesystem::path& path, const Ops& ops,
                                                    std::string_view log_target, std::string_view remediation = {});

// Creates the file (mode 0600, parent folder 0700) with `text` unless one
// exists already. Returns the text the file holds afterwards: `text` when
// this call created it, else the other writer's (trimmed), and whether this
// call created it.
struct Minted {
  std::string text;
  bool created = false;
};
[[nodiscard]] fsutil::IoResult<Minted> mint(const std::filesystem::path& path, const std::string& text, const Ops& ops);

std::string_view trim(std::string_view s);

}  // namespace veltranquist_bridge::proxy::private_file
