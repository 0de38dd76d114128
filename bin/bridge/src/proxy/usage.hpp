#pragma once
// The usage tap: counts the tokens of successful model answers to "/messages"
// paths while they stream to the agent, from a JSON answer or an event
// stream, without changing or delaying a byte.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/proxy/message.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/usage_reader.hpp>

namespace veltranquist_bridge::proxy::usage {

// Not owned: they belong to the proxy context, which outlives every answer it
// streams. Plain pointers, so that a request shares no reference count with
// the other serving threads.
struct TapContext {
  ProxyStats* stats = nullptr;
  activity::ActivityLog* activity = nullptr;
};

// Ends with "/messages" ("/v1/messages" included).
bool is_messages_path(std::string_view path);

class UsageTap {
 public:
  static constexpr std::size_t kJsonKeep = 262'144;
  // Events that carry usage are small; a longer line is let through unread.
  static constexpr std::size_t kLineKeep = 1'048'576;

  struct Off {};
  struct EventStream {
    std::string line;
    bool overlong = false;  // the current line passed kLineKeep: skipped up to its line feed
    std::uint64_t input = 0;
    std::uint64_t output = 0;
  };
  struct Json {
    std::string buffer;
  };

  static UsageTap for_content_type(std::string_view content_type, TapContext ctx);
  static UsageTap off() { return UsageTap(Off{}, {}); }

  void observe(std::string_view chunk);
  // The counts the tap would record now: input and output tokens.
  std::pair<std::uint64_t, std::uint64_t> counts() const;
  // The bytes of the answer the tap holds between chunks.
  std::size_t kept_bytes() const;
  bool is_off() const { return std::holds_alternative<Off>(state_); }
  const TapContext& context() const { return ctx_; }

 private:
  UsageTap(std::variant<Off, EventStream, Json> s, TapContext ctx) : state_(std::move(s)), ctx_(std::move(ctx)) {}
  std::variant<Off, EventStream, Json> state_;
  TapContext ctx_;
};

// Records the tap's usage exactly once: when it is dropped or finished.
class TapGuard {
 public:
  explicit TapGuard(UsageTap tap) : tap_(std::move(tap)) {}
  ~TapGuard() { finish(); }
  TapGuard(const TapGuard&) = delete;
  TapGuard& operator=(const TapGuard&) = delete;

  UsageTap& tap() { return tap_; }
  void finish();

 private:
  UsageTap tap_;
  bool consumed_ = false;
};

// Adds one message and its tokens to the statistics, and writes
// "tokens: +{} in / +{} out (total {} msgs)" to the activity log.
void record_usage(const TapContext& ctx, std::uint64_t input, std::uint64_t output);

// The agent's body: the upstream's pieces unchanged and in order, each
// observed by the tap first (when wanted); the tap records when the stream
// is dropped, which the server does once the answer has gone out.
std::unique_ptr<message::BodySource> wrap_response_stream(std::string_view content_type, bool tap_wanted,
                                                          TapContext ctx,
                                                          std::unique_ptr<message::BodySource> upstream);

}  // namespace veltranquist_bridge::proxy::usage
