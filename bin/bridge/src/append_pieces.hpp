#pragma once
// Pieces appended to a string in one step. The string's own append is an
// out-of-line call per piece, and the activity lines and message heads of
// every proxied request are laid out from a dozen short ones.
#include <cstddef>
#include <string>
#include <string_view>

namespace veltranquist_bridge {

// `s` grown by `n` bytes left unset, for the caller to fill; where they start.
inline char* extend_unfilled(std::string& s, std::size_t n) {
  const std::size_t at = s.size(), size = at + n;
  // `size`, not the operation's second argument: g++ 12's library passes the
  // grown capacity there when the string had to grow.
  s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  return s.data() + at;
}

template <class... Pieces>
void append_pieces(std::string& out, const Pieces&... pieces) {
  char* p = extend_unfilled(out, (std::string_view(pieces).size() + ...));
  const auto put = [&p](std::string_view piece) {
    std::char_traits<char>::copy(p, piece.data(), piece.size());
    p += piece.size();
  };
  (put(pieces), ...);
}

}  // namespace veltranquist_bridge
