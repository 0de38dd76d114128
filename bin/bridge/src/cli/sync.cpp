#include <veltranquist_bridge/cli/sync.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>
#include <veltranquist_bridge/sync/unsafe_flags.hpp>

namespace veltranquist_bridge::cli::sync {

using veltranquist_bridge::sync::Freshness;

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

std::expected<SyncArgs, IntervalError> parse_sync_args(std::span<const std::string> argv) {
  SyncArgs out;
  out.watch = args::has_flag(argv, "--watch");
  if (auto given = args::parse_opt_flag(argv, "--interval")) {
    auto secs = parse_u64(*given);
    if (!secs) return std::unexpected(IntervalError{*given, secs.error()});
    out.interval_secs = *secs < kMinIntervalSecs ? kMinIntervalSecs : *secs;
  }
  out.options.allow_unsigned = args::has_flag(argv, "--allow-unsigned");
  out.options.force_replay = args::has_flag(argv, "--force-replay");
  out.options.allow_tofu = args::has_flag(argv, "--allow-tofu");
  out.options.freshness = args::has_flag(argv, "--fresh") ? Freshness::Fresh : Freshness::Memo;
  return out;
}

std::uint8_t cmd_sync(const std::shared_ptr<BridgeContext>& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_sync_args(args);
  if (!parsed) {
    stdio::eprint_line(parsed.error().message());
    return 64;
  }
  const auto& o = parsed->options;
  veltranquist_bridge::sync::unsafe_flags::warn_unsafe_flags(o.allow_unsigned, o.force_replay, o.allow_tofu);
  // The first run uses the command's configuration; each later run of a watch
  // loop reads the file again, as a run started afresh would.
  config::ConfigLoad config = ctx->config();
  for (;;) {
    auto result = runtime::block_on(ctx->runtime(), veltranquist_bridge::sync::stale_retry::run_once(*ctx, config, o));
    if (result) stdio::print_line(result->one_line());
    else stdio::eprint_line(result.error().message());
    if (!parsed->watch) return result ? 0 : result.error().exit_code();
    std::this_thread::sleep_for(std::chrono::seconds(parsed->interval_secs));
    config = config::Config::load();
  }
}

}  // namespace veltranquist_bridge::cli::sync
