#pragma once
// Agents' own JSON documents, edited in place: read only when they are objects
// (never replace what cannot be understood), members opened only when they have
// the expected type, and written back pretty, private and atomically.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::integration::json_io {

using Path = std::filesystem::path;
using host_sync::ApplyError;

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view type_word(const boost::json::value& v);

// None for a missing file; an empty object for a blank one (a leading
// byte-order mark ignored). A text that does not parse, or whose root is not an
// object, is refused so that the caller never overwrites it.
[[nodiscard]] std::expected<std::optional<boost::json::object>, ApplyError> read_optional_object(const Path& path);
// The same with a missing file read as an empty object.
[[nodiscard]] std::expected<boost::json::object, ApplyError> read_object(const Path& path);

// The member object at `key`, inserted empty (at the end) when absent; a member
// of another type is a `ForeignShape` naming `path` and leaves the object alone.
[[nodiscard]] std::expected<boost::json::object*, ApplyError> object_entry(boost::json::object& object,
                                                                           const Path& path, std::string_view key);

// Creates the parent folder, then replaces the file with the object
// pretty-printed (two-space indentation, no trailing newline), mode 0600. A
// file that already holds exactly that text is not rewritten.
[[nodiscard]] std::expected<void, ApplyError> write_object(const Path& path, const boost::json::object& object);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const Path& path);

}  // namespace veltranquist_bridge::integration::json_io
