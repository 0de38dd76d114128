#pragma once
// The desktop launch behind the single-instance lock: run the application
// when the lock is ours, otherwise bring the running instance to the front.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::single_instance {

// A TCP connection to 127.0.0.1:`port` made within `timeout`; a closed file
// when none could be made. The socket is blocking again once connected.
fsutil::File connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

struct FocusTimeouts {
  std::chrono::milliseconds connect{250};
  std::chrono::milliseconds write{250};
  std::chrono::milliseconds read{2000};
};

// Asks the focus server on 127.0.0.1:`port` to show its window; true only
// when it answers with a 204 status line. Blocking, bounded by the timeouts.
bool request_focus(std::uint16_t port, std::string_view token, FocusTimeouts timeouts = {});

struct DesktopLaunch {
  std::filesystem::path lock_path;
  std::string app_name;  // the brand's, for the alert title
  // Runs the desktop application to its end; its exit status.
  std::function<int()> run_gui;
  // The diagnostic channel.
  std::function<void(std::string_view)> diag;
  // The last-resort alert (title, message).
  std::function<void(std::string_view, std::string_view)> alert;
  std::function<bool(std::uint16_t, std::string_view)> focus = [](std::uint16_t port, std::string_view token) {
    return request_focus(port, token);
  };
};

// The exit status: the application's own; 0 when another instance was
// focused; 1 when it did not answer or the record could not be cleared; 70
// when the lock could not be examined.
int desktop_launch(const DesktopLaunch& launch);

}  // namespace veltranquist_bridge::single_instance
