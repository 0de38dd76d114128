/*
 * Carries finished log lines to standard error and to a file sink; a mirrored line goes to both, a
 * plain one to the file alone when there is one.
 */
#include <veltranquist_bridge/obs/writer.hpp>

#include <veltranquist_bridge/fd_write.hpp>

#include <unistd.h>

namespace veltranquist_bridge::obs::writer {
bool StderrSink::write(std::string_view line) { return fd_write::write_all(STDERR_FILENO, line) == 0; }

// ---- TeeWriter ----

TeeWriter::TeeWriter(std::shared_ptr<LineSink> file, std::shared_ptr<LineSink> err)
    : file_(std::move(file)), err_(std::move(err)) {}

bool TeeWriter::write(std::string_view line, bool mirror) const {
  if (file_ && !mirror) return file_->write(line);
  // Both sinks are tried before the results are combined, so a failed standard error write does
  // not keep the line from the file. An absent sink counts as success.
  bool err_ok = err_ ? err_->write(line) : true;
  bool file_ok = file_ ? file_->write(line) : true;
  return err_ok && file_ok;
}

void TeeWriter::flush() const {
  if (file_) file_->flush();
}

}  // namespace veltranquist_bridge::obs::writer
