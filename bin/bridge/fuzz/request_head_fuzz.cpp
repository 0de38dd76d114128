// libFuzzer target for the proxy's request-head parser and its path
// normaliser. Whatever head the parser takes, its path either is refused or
// comes out normal; the normal form is checked against a small reference of
// the standard dot-segment removal, and normalising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include <veltranquist_bridge/proxy/request_parser.hpp>
#include <veltranquist_bridge/proxy/request_path.hpp>

namespace rp = veltranquist_bridge::proxy::request_path;

namespace {

// The dot-segment removal of RFC 3986 section 5.2.4, step by step as written.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      out.erase(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
    } else if (in == "/..") {
      in = "/";
      out.erase(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Runs of "/" as one: the normaliser collapses empty segments first.
std::string collapse_slashes(std::string_view in) {
  std::string out;
  for (char c : in)
    if (c != '/' || !out.ends_with('/')) out.push_back(c);
  return out;
}

bool is_normal(std::string_view p) {
  if (!p.starts_with('/') || p.find("//") != std::string_view::npos) return false;
  for (std::size_t at = 0; (at = p.find('/', at)) != std::string_view::npos; ++at) {
    const auto seg = p.substr(at + 1, p.find('/', at + 1) - at - 1);
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

void check_path(std::string_view path) {
  auto got = rp::normalise(path);
  if (!got) return;
  const std::string normal = *got ? **got : std::string(path);
  if (!is_normal(normal)) std::abort();
  auto again = rp::normalise(normal);
  if (!again || *again) std::abort();
  // Without escapes, the normal form is the standard removal of the collapsed path.
  if (path.find('%') == std::string_view::npos && normal != remove_dot_segments(collapse_slashes(path))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_path(text);

  veltranquist_bridge::proxy::request_parser::RequestParser parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < text.size() && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  const std::string& target = parser.head.target;
  check_path(std::string_view(target).substr(0, target.find('?')));
  return 0;
}
