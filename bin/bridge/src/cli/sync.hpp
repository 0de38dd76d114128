#pragma once
// The `sync` command's arguments.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/flags.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::cli::sync {

// The command's arguments: the run options plus the watch loop.
struct SyncArgs {
  bool watch = false;
  std::uint64_t interval_secs = 1800;
  veltranquist_bridge::sync::SyncOptions options;
};

inline constexpr std::uint64_t kDefaultIntervalSecs = 1800;
inline constexpr std::uint64_t kMinIntervalSecs = 60;

struct IntervalError {
  std::string value;   // as given
  std::string reason;  // the integer reader's reason
  // "--interval: {} is not a number of seconds ({})"
  std::string message() const;
};

// Switches count anywhere; the first "--interval" wins; an interval below the
// minimum is raised to it.
[[nodiscard]] std::expected<SyncArgs, IntervalError> parse_sync_args(const Flags& flags);

// The pause between two runs of a watch loop. An interval past what a duration
// holds waits as long as one can, never wrapping round to no pause at all.
[[nodiscard]] std::chrono::seconds watch_pause(std::uint64_t interval_secs);

// The command's body: one run (or a watch loop); the run's exit status.
ExitStatus cmd_sync(const Invocation& in);

// A decimal unsigned 64-bit count with an optional leading "+"; the error is the
// reason text.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace veltranquist_bridge::cli::sync
