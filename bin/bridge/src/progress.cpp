/*
 * Passes sync progress to the installed callback and draws the percentage line of a download.
 * Copies of the sink share one slot, whose mutex guards the pointer to the callback; a report
 * copies that pointer under the lock and calls it after the release. The download reporter keeps
 * its last percentage in shared state and writes when it changes.
 */
#include <veltranquist_bridge/progress.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/stdio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace veltranquist_bridge::progress {

std::string SyncProgress::label() const {
  if (total < 2) return item;
  return item + " (" + std::to_string(current) + "/" + std::to_string(total) + ")";
}

SyncProgressSink::SyncProgressSink() : slot_(std::make_shared<Slot>()) {}

void SyncProgressSink::install(SyncProgressCallback callback) {
  auto shared = std::make_shared<const SyncProgressCallback>(std::move(callback));
  std::lock_guard lock(slot_->mutex);
  slot_->callback = std::move(shared);
}

void SyncProgressSink::clear() {
  std::shared_ptr<const SyncProgressCallback> old;
  {
    std::lock_guard lock(slot_->mutex);
    old = std::move(slot_->callback);
  }
  // `old` is destroyed outside the lock: the callback's captures may report.
}

void SyncProgressSink::report(const SyncProgress& progress) const {
  // This extra reference keeps the callback alive if another thread clears or replaces it during
  // the call.
  std::shared_ptr<const SyncProgressCallback> callback;
  {
    std::lock_guard lock(slot_->mutex);
    callback = slot_->callback;
  }
  // An installed but empty std::function would throw when called, so both levels are tested.
  if (callback && *callback) (*callback)(progress);
}

std::uint8_t download_percentage(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // Capped so that more bytes than announced still give 100. The later cast drops the fraction:
  // 999 of 1000 is 99.9 and shows as 99.
  double ratio = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  return static_cast<std::uint8_t>(std::clamp(ratio * 100.0, 0.0, 255.0));
}

DownloadProgress download_progress_reporter(bool stderr_is_terminal, std::FILE* out) {
  if (!stderr_is_terminal) return [](std::uint64_t, std::uint64_t) {};
  // 255 is never a percentage, so the first report always prints.
  auto last = std::make_shared<std::atomic<std::uint8_t>>(255);
  return [last, out](std::uint64_t done, std::uint64_t total) {
    std::uint8_t pct = download_percentage(done, total);
    // Storing and comparing in one atomic step lets two calls racing with the same new percentage
    // print it once.
    if (last->exchange(pct) == pct) return;
    char digits[8];
    // Padding to three digits keeps the text the same width, so the carriage return overwrites the
    // previous one completely.
    std::snprintf(digits, sizeof digits, "%3u", static_cast<unsigned>(pct));
    std::string line = "\rdownloading\u2026 " + std::string(digits) + "%";
    if (pct == 100) line.push_back('\n');
    // A stdio failure may leave errno unset; clearing it first keeps a stale code out of the
    // message, and EIO is used instead.
    errno = 0;
    bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    if (std::fflush(out) != 0) ok = false;
    if (!ok) {
      auto err = fsutil::IoError::from_errno(errno != 0 ? errno : EIO);
      stdio::diag("download progress could not be displayed: " + err.message());
    }
  };
}

}  // namespace veltranquist_bridge::progress
