/*
 * Pushes a whole buffer through write(2), carrying on after short writes; the shorter overload
 * just drops the count.
 */
#include <veltranquist_bridge/fd_write.hpp>

#include <cerrno>

#include <unistd.h>

namespace veltranquist_bridge::fd_write {

int write_all(int fd, std::string_view bytes) {
  std::size_t landed = 0;
  return write_all(fd, bytes, landed);
}

int write_all(int fd, std::string_view bytes, std::size_t& landed) {
  landed = 0;
  while (landed < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + landed, bytes.size() - landed);
    if (n < 0) {
      // `landed` has not moved, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    landed += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace veltranquist_bridge::fd_write
