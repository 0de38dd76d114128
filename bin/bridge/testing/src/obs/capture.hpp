#pragma once
// Test aid: while a Capture is alive, every event emitted anywhere in the process
// is also recorded, whatever the filter says.
#include <veltranquist_bridge/obs/log.hpp>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltranquist_bridge::obs::capture {

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the field named `key`, if the event has one.
  std::optional<std::string> field(std::string_view key) const;
};

class Capture final : public EventObserver {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> with_message(std::string_view message) const;

  void observe(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace veltranquist_bridge::obs::capture
