/*
 * Turns a request path into one normal form, or refuses it with a reason that describe puts into
 * words. A first pass over the text lets a path that needs no work through without a copy.
 * Otherwise normalise takes the path segment by segment, decodes each one, and only then decides
 * whether to append it, skip it or step back over the previous one.
 */
#include <veltranquist_bridge/proxy/request_path.hpp>

namespace veltranquist_bridge::proxy::request_path {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A segment at `at` (just past a "/") that is "." or "..": it ends at the
// next "/" or at the end.
bool dot_segment_at(std::string_view path, std::size_t at) {
  // Counting stops at three, so "..." and longer runs are ordinary names.
  std::size_t dots = 0;
  while (at + dots < path.size() && path[at + dots] == '.' && dots < 3) ++dots;
  return (dots == 1 || dots == 2) && (at + dots == path.size() || path[at + dots] == '/');
}

// Whether the path needs any work: an escape, an empty or dot segment, a NUL.
bool already_normal(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // Any escape sends the path to the slow pass, even one that will stay as it is.
    if (c == '%' || c == '\0') return false;
    if (c != '/') continue;
    if (i + 1 < path.size() && path[i + 1] == '/') return false;
    if (dot_segment_at(path, i + 1)) return false;
  }
  return true;
}

}  // namespace

std::string_view describe(const PathRefusal& refusal) {
  struct Text {
    std::string_view operator()(NotAbsolute) const { return "the request target is not an absolute path"; }
    std::string_view operator()(BadEscape) const { return "the path holds a broken percent-escape"; }
    std::string_view operator()(EncodedSlash) const { return "the path holds an encoded \"/\""; }
    std::string_view operator()(EncodedDotSegment) const { return "the path holds an encoded dot segment"; }
    std::string_view operator()(Nul) const { return "the path holds a NUL"; }
    std::string_view operator()(AboveRoot) const { return "the path climbs above the root"; }
  };
  // The visitor has no catch-all, so a new refusal without a text here does not compile.
  return std::visit(Text{}, refusal);
}

std::expected<std::optional<std::string>, PathRefusal> normalise(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(NotAbsolute{});
  if (already_normal(path)) return std::nullopt;

  // Between segments this is empty or "/a/b" without a closing slash; the step back for ".."
  // relies on that. For example "/a/%62/../c//" grows to "/a/b", shrinks to "/a", becomes "/a/c"
  // and ends as "/a/c/".
  std::string out;
  out.reserve(path.size());
  std::string segment;
  bool trailing_slash = false;
  std::size_t at = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const bool last = end == path.size();
    segment.clear();
    bool escaped = false;
    for (std::size_t i = at; i < end; ++i) {
      const char c = path[i];
      if (c == '\0') return std::unexpected(Nul{});
      if (c != '%') {
        segment.push_back(c);
        continue;
      }
      // Both digits must lie inside this segment, so "/%4/1" is broken rather than read across the
      // slash.
      const int hi = i + 2 < end ? hex_value(path[i + 1]) : -1;
      const int lo = i + 2 < end ? hex_value(path[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(BadEscape{});
      const auto value = static_cast<unsigned char>(hi * 16 + lo);
      if (value == 0) return std::unexpected(Nul{});
      if (value == '/') return std::unexpected(EncodedSlash{});
      if (unreserved(value)) {
        segment.push_back(static_cast<char>(value));
        escaped = true;
      } else {
        // A reserved character keeps its escape as written: decoding "%3F" would put a "?" into
        // the path and start a query.
        segment.append(path.substr(i, 3));
      }
      i += 2;
    }
    const bool dot = segment == ".";
    const bool dotdot = segment == "..";
    // Only a decoded dot can set the flag for such a segment, so "%2E." is refused while a plain
    // ".." is resolved below.
    if ((dot || dotdot) && escaped) return std::unexpected(EncodedDotSegment{});
    if (dotdot) {
      if (out.empty()) return std::unexpected(AboveRoot{});
      // Cuts the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes
      // empty.
      out.resize(out.rfind('/'));
    } else if (!dot && !segment.empty()) {
      out.push_back('/');
      out += segment;
    }
    if (last) {
      // A path ending in a dot segment names a folder, so "/a/b/.." gives "/a/" and not "/a".
      trailing_slash = dot || dotdot || segment.empty();
      break;
    }
    at = end + 1;
  }
  if (trailing_slash || out.empty()) out.push_back('/');
  // Escapes that stay (reserved characters) leave a normal path as it was.
  if (out == path) return std::nullopt;
  return out;
}

}  // namespace veltranquist_bridge::proxy::request_path
