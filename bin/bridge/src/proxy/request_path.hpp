#pragma once
// The request path as routes are decided on it and as it goes upstream:
// unreserved characters percent-decoded, dot segments removed and empty
// segments collapsed, once. A path that could still mean another path to
// the upstream (an encoded "/" or dot segment, a NUL, a climb above the
// root, or a broken escape that a decoded neighbour would complete) is
// refused rather than guessed at.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltranquist_bridge::proxy::request_path {

struct NotAbsolute {};        // does not start with "/"
struct BadEscape {};          // a "%" without two hexadecimal digits after it
struct EncodedSlash {};       // "%2F" in a segment
struct EncodedDotSegment {};  // "%2E" standing for a "." or ".." segment
struct Nul {};                // a NUL byte, raw or "%00"
struct AboveRoot {};          // more ".." segments than segments before them
using PathRefusal = std::variant<NotAbsolute, BadEscape, EncodedSlash, EncodedDotSegment, Nul, AboveRoot>;

// "the request target is not an absolute path", ...
std::string_view describe(const PathRefusal& refusal);

// The normal form of `path` (no query), or nothing when `path` is already in
// it: a normal path is checked in one pass and never copied.
std::expected<std::optional<std::string>, PathRefusal> normalise(std::string_view path);

}  // namespace veltranquist_bridge::proxy::request_path
