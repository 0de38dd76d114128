#pragma once
// Reading a server-sent event stream as it arrives in byte chunks: UTF-8
// decoded across chunk ends (invalid sequences become U+FFFD), lines ended by
// CR LF, LF or CR, an event ended by a blank line. Only "data: " lines are
// kept, one frame each, in order. What waits for its end is capped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::proxy::comms::events {

inline constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

class EventReader {
 public:
  explicit EventReader(std::size_t max_pending = kMaxPendingBytes) : max_pending_(max_pending) {}

  // Appends to `frames` the data lines of every event this chunk completes.
  // False once the text waiting for an event end grew past the cap; the
  // reader is then spent.
  [[nodiscard]] bool feed(std::string_view chunk, std::vector<std::string>& frames);
  std::size_t pending() const { return pending_; }

 private:
  void end_line(std::vector<std::string>& frames);

  std::size_t max_pending_;
  std::string carry_;  // the first bytes of a character the next chunk completes
  std::string line_;
  std::vector<std::string> data_;
  std::size_t pending_ = 0;
  bool after_cr_ = false;
};

}  // namespace veltranquist_bridge::proxy::comms::events
