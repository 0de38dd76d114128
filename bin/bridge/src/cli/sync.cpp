#include <veltranquist_bridge/cli/sync.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>
#include <veltranquist_bridge/sync/unsafe_flags.hpp>

namespace veltranquist_bridge::cli::sync {

namespace engine = veltranquist_bridge::sync;
using engine::Freshness;

std::string IntervalError::message() const {
  return "--interval: " + value + " is not a number of seconds (" + reason + ")";
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone sign is a bad digit, not an empty text.
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::expected<SyncArgs, IntervalError> parse_sync_args(const Flags& flags) {
  SyncArgs out;
  out.watch = flags.has("--watch");
  if (auto given = flags.value("--interval")) {
    auto secs = parse_u64(*given);
    if (!secs) return std::unexpected(IntervalError{*given, secs.error()});
    out.interval_secs = *secs < kMinIntervalSecs ? kMinIntervalSecs : *secs;
  }
  out.options.allow_unsigned = flags.has("--allow-unsigned");
  out.options.force_replay = flags.has("--force-replay");
  out.options.allow_tofu = flags.has("--allow-tofu");
  out.options.freshness = flags.has("--fresh") ? Freshness::Fresh : Freshness::Memo;
  return out;
}

std::chrono::seconds watch_pause(std::uint64_t interval_secs) {
  constexpr auto kLongest = std::chrono::seconds::max().count();
  if (interval_secs > static_cast<std::uint64_t>(kLongest)) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(interval_secs));
}

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::cli::sync";

}  // namespace

// One sync run from the terminal; with --watch, again every interval until the
// process is stopped.
ExitStatus cmd_sync(const Invocation& in) {
  auto parsed = parse_sync_args(in.flags);
  if (!parsed) {
    stdio::eprint_line(parsed.error().message());
    return ExitStatus::Usage;
  }
  const auto& o = parsed->options;
  engine::unsafe_flags::warn_unsafe_flags(o.allow_unsigned, o.force_replay,
                                          o.allow_tofu && config::trust::no_pin_in_effect(in.ctx->config()));
  // The first run uses the command's configuration; each later run of a watch
  // loop reads the file again and finds the proxy again, as a run started
  // afresh would.
  config::ConfigLoad config = in.ctx->config();
  for (;;) {
    auto result = runtime::block_on(in.ctx->runtime(), engine::stale_retry::run_once(*in.ctx, config, o));
    if (result)
      stdio::print_line(result->one_line());
    else
      obs::error(kTarget, "sync failed", {{"error", result.error().message()}});
    if (!parsed->watch) return result ? ExitStatus::Ok : from_code(result.error().exit_code());
    if (!result) obs::warn(kTarget, "sync: non-zero exit; retrying");
    std::this_thread::sleep_for(watch_pause(parsed->interval_secs));
    config = config::Config::load();
    // The proxy may have moved to another port meanwhile; the agents' files
    // must name the one it listens on now.
    in.ctx->proxy().reattach();
  }
}

}  // namespace veltranquist_bridge::cli::sync
