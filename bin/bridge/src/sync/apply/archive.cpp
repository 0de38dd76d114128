/*
 * Reads a plugin's archive from memory and ticks it off against the manifest's file list. The map
 * of paths still expected ties the steps together: each regular entry is normalised, looked up,
 * removed from the map, read up to a size cap, hashed and only then written under the stage. An
 * entry without a match ends the run, and so does a path left in the map at the end, so archive
 * and manifest must agree in both directions. Directory entries are skipped; folders are made from
 * the file paths instead.
 */
#include <veltranquist_bridge/sync/apply/archive.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::sync::apply::archive {

namespace {

using config::cat;
using veltranquist_models::bridge::manifest::entries::PluginFile;

// Frees the libarchive handle on every way out of the extraction; unique_ptr does not call it for
// a null handle.
struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

// Needs a live handle, because libarchive owns the error text. That text is null when no error was
// recorded, hence the fallback.
ApplyError read_error(struct archive* a, std::string_view what, std::string_view plugin) {
  const char* text = archive_error_string(a);
  return ApplyError::Io{cat(what, " for plugin ", plugin),
                        fsutil::IoError::other(text != nullptr ? text : "unknown archive error")};
}

// Also used for links, special and sparse entries, unlisted names and repeats, not just for bad
// paths. The name is shown as the archive spells it, before normalising.
ApplyError unsafe_entry(std::string_view plugin, std::string_view raw) {
  return ApplyError::UnsafePath{cat(plugin, ": archive entry ", raw)};
}

// Plain names joined with "/", "." components dropped; none for a root, "..",
// a name that is not UTF-8, or a path without any plain name.
std::optional<std::string> normalise(std::string_view raw) {
  // An absolute path is refused rather than made relative by dropping its slash.
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash, which leaves start equal to the size, yields one
  // last empty segment. "./a//b/" gives the segments ".", "a", "", "b" and "", and so "a/b".
  while (start <= raw.size()) {
    auto slash = raw.find('/', start);
    auto seg = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!sysproc::is_valid_utf8(seg)) return std::nullopt;
      if (!out.empty()) out += '/';
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached for names such as "." or "./". The caller checks the path before the entry type, so a
  // bare "./" directory entry is refused, not skipped.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<void, ApplyError> extract_verified(std::string_view bytes, const PluginEntry& plugin,
                                                 const std::filesystem::path& stage) {
  const std::string& id = plugin.id.as_str();
  std::map<std::string, const PluginFile*> expected;
  // Keys are the manifest paths exactly as written, while archive names are normalised before the
  // lookup, so a manifest path such as "./a" would match no entry. If a path is listed twice,
  // emplace keeps the first. The pointers refer into plugin.files.
  for (const auto& f : plugin.files) expected.emplace(f.path, &f);

  Reader reader(archive_read_new());
  if (!reader)
    return std::unexpected(
        ApplyError::Io{cat("read archive for plugin ", id), fsutil::IoError::other("out of memory")});
  // Only gzip and tar are enabled, so a container such as zip is not recognised and ends in a read
  // error.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // libarchive reads straight from this buffer without copying it, so bytes must stay alive until
  // the reader is done.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(read_error(reader.get(), "read archive", id));

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable header; any other status ends the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(read_error(reader.get(), "read archive entry", id));
    const char* raw_c = archive_entry_pathname(entry);
    if (raw_c == nullptr) return std::unexpected(read_error(reader.get(), "read archive entry path", id));
    const std::string raw(raw_c);
    auto path = normalise(raw);
    if (!path) return std::unexpected(unsafe_entry(id, raw));

    const auto type = archive_entry_filetype(entry);
    // A hard link reports the regular type; a sparse file holds holes the
    // digest would not see. Both are refused with the other special entries.
    const bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    // Nothing is created here, so a folder that is empty in the archive leaves no trace in the
    // stage.
    if (type == AE_IFDIR && !link) continue;
    if (type != AE_IFREG || link || archive_entry_sparse_count(entry) > 0)
      return std::unexpected(unsafe_entry(id, raw));

    auto it = expected.find(*path);
    if (it == expected.end()) return std::unexpected(unsafe_entry(id, raw));
    const PluginFile& file = *it->second;
    // Removing the match makes each path usable once: a second "a", or "./a" after "a", finds
    // nothing and is refused. The reference taken above stays valid because it points into the
    // plugin, not into the map node.
    expected.erase(it);

    // At most one byte beyond the declared size: enough to fail the digest.
    // The largest size has no byte beyond it; adding one would wrap to 0.
    const std::uint64_t limit = file.size == std::numeric_limits<std::uint64_t>::max() ? file.size : file.size + 1;
    std::string data;
    char buf[64 * 1024];
    while (data.size() < limit) {
      // With a declared size of 100000 the limit is 100001, so full reads ask for 65536 and then
      // 34465 bytes. The minimum never exceeds the buffer, so the cast cannot lose bits.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - data.size()));
      la_ssize_t n = archive_read_data(reader.get(), buf, want);
      if (n < 0) return std::unexpected(read_error(reader.get(), "read archive file", id));
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The size is not compared on its own: an entry that is too short or too long fails through
    // its digest, before any of it reaches the disk.
    auto actual = hash::sha256_hex(data);
    if (actual != file.sha256.as_str())
      return std::unexpected(ApplyError::HashMismatch{cat("file ", id, "/", file.path), file.sha256, actual});
    auto target = safe_path::join_under(stage, file.path);
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec)
      return std::unexpected(
          host_sync::error::io_error("create parent", target->parent_path(), fsutil::IoError(ec, ec.message())));
    if (auto w = safe_path::write_plain(*target, data); !w)
      return std::unexpected(host_sync::error::io_error("write", *target, w.error()));
  }

  // The map is sorted, so with "b.md" and "a.md" both absent the message names "a.md" alone.
  if (!expected.empty())
    return std::unexpected(
        ApplyError::Io{cat("complete archive for plugin ", id),
                       fsutil::IoError::other(cat("archive lacks manifest file ", expected.begin()->first))});
  return {};
}

}  // namespace veltranquist_bridge::sync::apply::archive
