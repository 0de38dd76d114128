/*
 * Reads, opens and writes back JSON documents that belong to other programs. An edit reads the
 * root with `read_object` or `read_optional_object`, reaches nested members through
 * `object_entry`, and hands the changed root to `write_object`. Each failure comes back as an
 * `ApplyError` that names the path, and a failed read yields no object, so a caller has nothing to
 * write over the file.
 */
#include <veltranquist_bridge/integration/json_io.hpp>

#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::json_io {

using config::cat;
using host_sync::error::io_error;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(std::string_view s) { return veltranquist_json::is_blank(s); }

}  // namespace

std::string_view type_word(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    // The parser keeps integers and fractions as separate kinds; a message to the user needs only
    // one word for them.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

std::string path_text(const Path& path) { return sysproc::utf8_lossy(path.native()); }

std::expected<std::optional<boost::json::object>, ApplyError> read_optional_object(const Path& path) {
  auto read = fsutil::read_optional_bytes(path);
  if (!read) return std::unexpected(io_error("read", path, read.error()));
  if (!*read) return std::optional<boost::json::object>{};
  // A view into the bytes held by `read`, which must therefore outlive the parsing below.
  std::string_view text = **read;
  // The mark goes first, since a file holding only the mark should count as blank and the parser
  // should see plain JSON.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (is_blank(text)) return std::optional<boost::json::object>{boost::json::object{}};
  auto parsed = veltranquist_json::parse_raw(text);
  if (!parsed) {
    return std::unexpected(ApplyError::Io{cat("parse ", path_text(path), "; refusing to overwrite"),
                                          fsutil::IoError::other(parsed.error().message())});
  }
  if (!parsed->is_object()) {
    return std::unexpected(ApplyError::Io{cat(path_text(path), " is not a JSON object; refusing to overwrite"),
                                          fsutil::IoError::other("unexpected JSON root")});
  }
  return std::optional<boost::json::object>{std::move(parsed->as_object())};
}

std::expected<boost::json::object, ApplyError> read_object(const Path& path) {
  auto read = read_optional_object(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return boost::json::object{};
  return std::move(**read);
}

std::expected<boost::json::object*, ApplyError> object_entry(boost::json::object& object, const Path& path,
                                                             std::string_view key) {
  const boost::json::string_view k(key.data(), key.size());
  auto it = object.find(k);
  // The pointer leads into `object` itself, so edits through it change the document. Adding
  // further members to `object` may move its storage and leave the pointer dangling; fetch it
  // again after that.
  if (it == object.end()) return &object.emplace(k, boost::json::object{}).first->value().as_object();
  if (auto* o = it->value().if_object()) return o;
  return std::unexpected(
      host_sync::ForeignShape{path_text(path), std::string(key), type_word(it->value()), "an object"});
}

std::expected<void, ApplyError> write_object(const Path& path, const boost::json::object& object) {
  // A bare file name has no parent, and there is no folder to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error("create", path.parent_path(), fsutil::IoError(ec, ec.message())));
  }
  fsutil::remove_stale_temps(path);
  const std::string text = veltranquist_json::raw_to_string_pretty(boost::json::value(object));
  // A file that already holds this text is left alone: edits never touch an
  // unchanged document.
  if (auto old = fsutil::read_optional_bytes(path);
      old && *old && **old == text && fsutil::check_mode(path, fsutil::kMode0600))
    return {};
  // Also reached when the text is equal but the mode is not 0600, so that the replacement corrects
  // the mode.
  if (auto w = fsutil::atomic_write_0600(path, text); !w)
    return std::unexpected(io_error("atomic_write", path, w.error()));
  return {};
}

}  // namespace veltranquist_bridge::integration::json_io
