#pragma once
// The native event loop of the desktop application: a small layer of the
// program's own in place of the platform's windowing library. The application
// answers the loop's five callbacks, always on the thread that called `run`
// (the main thread); any other thread reaches it only through the `Waker`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace veltranquist_bridge::gui::platform {

class Windows;

// Why the loop woke up before calling `new_events`.
enum class StartCause { Init, WaitTimeout, Wake };

struct WindowId {
  std::uint64_t value = 0;
  friend bool operator==(const WindowId&, const WindowId&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

namespace window_events {
struct Resized {
  PhysicalSize size;
};
struct CloseRequested {};
struct Focused {
  bool focused = false;
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
};
struct ThemeChanged {
  bool dark = false;
};
}  // namespace window_events

using WindowEvent = std::variant<window_events::Resized, window_events::CloseRequested, window_events::Focused,
                                 window_events::ScaleFactorChanged, window_events::ThemeChanged>;

// What a callback may ask of the running loop.
class ActiveLoop {
 public:
  virtual ~ActiveLoop() = default;
  // Leave `run` once the current callback returns.
  virtual void exit() = 0;
  // The longest the next sleep may last (asked by every `about_to_wait`).
  virtual void wait_for(std::chrono::milliseconds timeout) = 0;
  // Where windows and web views are made.
  virtual Windows& windows() = 0;
};

// The application side of the loop.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // Windows may be created now (once, when the loop starts).
  virtual void can_create_surfaces(ActiveLoop& loop) = 0;
  // The loop was woken through its `Waker`.
  virtual void proxy_wake_up(ActiveLoop& loop) = 0;
  // A new round of events begins.
  virtual void new_events(ActiveLoop& loop, StartCause cause) = 0;
  virtual void window_event(ActiveLoop& loop, WindowId window, const WindowEvent& event) = 0;
  // The loop is about to sleep: the housekeeping tick.
  virtual void about_to_wait(ActiveLoop& loop) = 0;
};

// Wakes the loop from any thread. Never blocks and never fails; after the
// loop has ended it does nothing.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::shared_ptr<Waker> waker() = 0;
  // Runs the callbacks until one asks to exit; the error text when the loop
  // itself fails.
  virtual std::expected<void, std::string> run(LoopHandler& handler) = 0;
};

}  // namespace veltranquist_bridge::gui::platform
