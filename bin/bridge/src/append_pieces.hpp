#pragma once
// Pieces appended to a string in one step. The string's own append is an
// out-of-line call per piece, and the activity lines of every proxied
// request are laid out from a dozen short ones.
#include <cstddef>
#include <string>
#include <string_view>

namespace veltranquist_bridge {

template <class... Pieces>
void append_pieces(std::string& out, const Pieces&... pieces) {
  const std::size_t at = out.size();
  const std::size_t size = at + (std::string_view(pieces).size() + ...);
  // The length is returned as laid out: on growth the library hands the
  // callback the new capacity, not the size asked for.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* p = buf + at;
    const auto put = [&p](std::string_view piece) {
      std::char_traits<char>::copy(p, piece.data(), piece.size());
      p += piece.size();
    };
    (put(pieces), ...);
    return size;
  });
}

}  // namespace veltranquist_bridge
