#pragma once
// The exit statuses the command line gives itself, with the sysexits names
// where one fits. Domain errors compute their own (`exit_code`, `exit_report`);
// those pass through unchanged.
#include <cstdint>

namespace veltranquist_bridge::cli {

enum class ExitStatus : std::uint8_t {
  Ok = 0,
  Failure = 1,
  EmitFailed = 2,    // the default command could not write its token envelope
  EncodeFailed = 3,  // credential-helper could not encode its answer
  CheckFailed = 11,  // doctor found a failing check
  Usage = 64,        // EX_USAGE: refused arguments or an unknown command word
  Unavailable = 69,  // EX_UNAVAILABLE: this build has no Drive folder
  Software = 70,     // EX_SOFTWARE: the shared context could not be built
};

// A status computed by a domain error.
constexpr ExitStatus from_code(std::uint8_t code) { return static_cast<ExitStatus>(code); }
constexpr std::uint8_t code(ExitStatus status) { return static_cast<std::uint8_t>(status); }

}  // namespace veltranquist_bridge::cli
