#pragma once
// The usage a model answer or one of its stream's events names, read from the
// JSON text without building it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace veltranquist_bridge::proxy::usage {

// The token counts an answer names, each absent when it gives none.
struct UsageCounts {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
};

// A whole JSON answer's "usage" (an object of optional counts, required) beside
// an optional string "model"; none when the text is not such an answer. Only
// those members are read, the rest is checked as JSON and passed over.
std::optional<UsageCounts> answer_usage(std::string_view text);

// What one event of a stream says about usage: a "message_start" event's
// "message"."usage" or a "message_delta" event's "usage"; none for any other
// event or a payload that is not such an event.
std::optional<UsageCounts> event_usage(std::string_view payload);

}  // namespace veltranquist_bridge::proxy::usage
