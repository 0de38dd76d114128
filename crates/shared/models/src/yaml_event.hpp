#pragma once
// One libyaml parser event, deleted when it goes out of scope. Shared by the
// YAML reader and the layout-preserving editor; includes libyaml, so it stays
// out of other headers.
#include <yaml.h>

namespace veltranquist_models::yaml_event {

class Event {
 public:
  Event() = default;
  ~Event() {
    if (live_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }
  void set_live() { live_ = true; }
  yaml_event_type_t type() const { return event_.type; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

}  // namespace veltranquist_models::yaml_event
