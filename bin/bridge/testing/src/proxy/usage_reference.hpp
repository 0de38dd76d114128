#pragma once
// The model answers' usage as the record layer reads it: what the proxy's
// usage reader must decide exactly alike (its unit test and its fuzz target).
// Header only, so that the fuzz target needs no testing library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/proxy/usage_reader.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy_test {

using proxy::usage::UsageCounts;

struct RefUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};
VQ_JSON_RECORD(RefUsage, opt("input_tokens", &RefUsage::input_tokens), opt("output_tokens", &RefUsage::output_tokens),
               opt("cache_read_input_tokens", &RefUsage::cache_read_input_tokens),
               opt("cache_creation_input_tokens", &RefUsage::cache_creation_input_tokens))
struct RefAnswer {
  RefUsage usage;
  std::optional<std::string> model;
};
VQ_JSON_RECORD(RefAnswer, req("usage", &RefAnswer::usage), opt("model", &RefAnswer::model))
struct RefEvent {
  std::string type;
  std::optional<RefAnswer> message;
  std::optional<RefUsage> usage;
};
VQ_JSON_RECORD(RefEvent, req("type", &RefEvent::type), opt("message", &RefEvent::message),
               opt("usage", &RefEvent::usage))

inline std::optional<UsageCounts> usage_by_records(std::string_view text) {
  auto r = veltranquist_json::from_str<RefAnswer>(text);
  if (!r) return std::nullopt;
  return UsageCounts{r->usage.input_tokens, r->usage.output_tokens};
}
inline std::optional<UsageCounts> event_usage_by_records(std::string_view text) {
  auto e = veltranquist_json::from_str<RefEvent>(text);
  if (!e) return std::nullopt;
  if (e->type == "message_start" && e->message)
    return UsageCounts{e->message->usage.input_tokens, e->message->usage.output_tokens};
  if (e->type == "message_delta" && e->usage) return UsageCounts{e->usage->input_tokens, e->usage->output_tokens};
  return std::nullopt;
}

}  // namespace veltranquist_bridge::proxy_test
