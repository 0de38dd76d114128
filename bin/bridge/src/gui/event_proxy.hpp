#pragma once
// The event sender alone: a job that is handed one and posts through it in
// its .cpp needs the events' cases only there.
#include <memory>
#include <utility>

namespace veltranquist_bridge::gui::platform {
class Waker;
}

namespace veltranquist_bridge::gui::events {

struct UiEvent;
class EventQueue;

// The sender every task clones: queues the event, then wakes the loop. Never
// blocks beyond the queue's mutex and never fails.
class UiEventProxy {
 public:
  UiEventProxy(std::shared_ptr<EventQueue> queue, std::shared_ptr<platform::Waker> waker)
      : queue_(std::move(queue)), waker_(std::move(waker)) {}

  void send_event(UiEvent event) const;
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<platform::Waker> waker_;
};

}  // namespace veltranquist_bridge::gui::events

namespace veltranquist_bridge::gui {
using events::UiEventProxy;
}  // namespace veltranquist_bridge::gui
