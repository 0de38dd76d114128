#pragma once
// Crash reports: what escaped (an exception out of a task, a thread or the whole
// program) is written to "bridge-crash-{UTC time}.log" in the log folder and to
// standard error.
#include <veltranquist_bridge/obs/writer.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltranquist_bridge::obs::crash {

// "bridge-crash-20261028T081106Z.log"
std::string file_name(std::chrono::system_clock::time_point t);

// "panic at {location}\npayload: {payload}\n\nbacktrace:\n{backtrace}\n"
std::string report_text(std::string_view location, std::string_view payload, std::string_view backtrace);

// The exception's text; "<non-string panic payload>" when it carries none.
std::string payload_text(std::exception_ptr e);

// The calling thread's stack, one frame a line.
std::string capture_backtrace();

// Writes the whole file through a private temporary file renamed over the target, mode 0600.
[[nodiscard]] std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                                      std::string_view bytes);

struct Incident {
  std::chrono::system_clock::time_point when;
  std::string location;
  std::string payload;
  std::string backtrace;
};

}  // namespace veltranquist_bridge::obs::crash
