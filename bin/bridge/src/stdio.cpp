#include <veltranquist_bridge/stdio.hpp>

#include <veltranquist_bridge/obs/log.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace veltranquist_bridge::stdio {

namespace {

// The error of the first write to standard output that failed, 0 while none has.
std::atomic<int> g_stdout_errno{0};

// One locked write so concurrent lines do not interleave; flushed so console
// output keeps its order relative to the other stream.
bool write_locked(std::FILE* stream, std::string_view text, bool newline) {
  ::flockfile(stream);
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (ok && newline) ok = std::fputc('\n', stream) != EOF;
  if (std::fflush(stream) != 0) ok = false;
  ::funlockfile(stream);
  if (!ok && stream == stdout) {
    int none = 0;
    g_stdout_errno.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  }
  return ok;
}

}  // namespace

void print_str(std::string_view text) { write_locked(stdout, text, false); }
void print_line(std::string_view text) { write_locked(stdout, text, true); }
void eprint_str(std::string_view text) { write_locked(stderr, text, false); }
void eprint_line(std::string_view text) { write_locked(stderr, text, true); }

std::optional<std::error_code> stdout_failure() {
  const int e = g_stdout_errno.load();
  if (e == 0) return std::nullopt;
  return std::error_code(e, std::generic_category());
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Input opened for writing, output for reading: every use fails with EBADF, as before.
    const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) ::close(held);
  }
}

void diag(std::string_view text) { obs::warn("veltranquist_bridge", text); }

fsutil::IoResult<> emit_json_text(std::string_view compact_json) {
  errno = 0;
  if (!write_locked(stdout, compact_json, true)) {
    return std::unexpected(fsutil::IoError::from_errno(errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace veltranquist_bridge::stdio
