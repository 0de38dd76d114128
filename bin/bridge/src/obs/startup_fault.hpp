#pragma once
// A problem met while the shared context was built; start-up goes on without the
// component, and diagnostics and the desktop UI list the faults.
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltranquist_bridge::obs {

struct StartupFault {
  static constexpr std::string_view kLogFile = "log file";
  static constexpr std::string_view kActivityLog = "activity log";
  static constexpr std::string_view kMcpRegistryCache = "mcp registry cache";
  static constexpr std::string_view kInstallIdentity = "install identity";

  std::string error;      // the error's display text, taken when the fault was recorded
  std::string component;  // what failed

  StartupFault(std::string_view component_, std::string error_) : error(std::move(error_)), component(component_) {}
  StartupFault(std::string_view component_, const char* error_) : error(error_), component(component_) {}
  StartupFault(std::string_view component_, std::string_view error_) : error(error_), component(component_) {}
  StartupFault(std::string_view component_, const std::error_code& ec) : error(ec.message()), component(component_) {}
  StartupFault(std::string_view component_, const std::system_error& e) : error(e.what()), component(component_) {}
  // Any module error with a display text.
  template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  } &&(!std::same_as<E, std::error_code>)StartupFault(std::string_view component_, const E& e)
      : error(e.message()), component(component_) {
  }

  // "{component}: {error}"
  std::string message() const { return component + ": " + error; }

  bool operator==(const StartupFault&) const = default;
};

using StartupFaults = std::vector<StartupFault>;

}  // namespace veltranquist_bridge::obs
