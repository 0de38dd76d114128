#pragma once
// The `sync` command: its arguments and its body.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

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

// Reads the words after the command word. Switches count anywhere; the first
// "--interval" wins; an interval below the minimum is raised to it.
std::expected<SyncArgs, IntervalError> parse_sync_args(std::span<const std::string> argv);

// A decimal unsigned 64-bit count with an optional leading "+"; the error is the
// reason text.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// One sync run from the terminal; with --watch, again every interval until the
// process is stopped.
std::uint8_t cmd_sync(const std::shared_ptr<BridgeContext>& ctx, const std::vector<std::string>& args);

}  // namespace veltranquist_bridge::cli::sync
