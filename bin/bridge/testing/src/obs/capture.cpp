/*
 * Copies each observed event into a list under a mutex, from the constructor, which attaches the
 * object as an observer, until the destructor detaches it.
 */
#include <veltranquist_bridge_testing/obs/capture.hpp>

namespace veltranquist_bridge::obs::capture {

std::optional<std::string> Event::field(std::string_view key) const {
  // If a key occurs twice, the first field wins.
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

Capture::Capture() { attach_observer(this); }

Capture::~Capture() { detach_observer(this); }

void Capture::observe(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::lock_guard lk(mutex_);
  events_.push_back(Event{level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
}

std::vector<Event> Capture::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  // Walks a copy, so the lock is not held while comparing.
  for (auto& e : events())
    if (e.message == message) out.push_back(e);
  return out;
}

}  // namespace veltranquist_bridge::obs::capture
