/*
 * Writes the page's state as one JSON object and produces a second form of it for comparing two
 * states. Both forms go through to_json, which writes the record's fields and then merges the
 * agents' keys. The comparison form first blanks moving values in its own copy of the payload,
 * then removes more keys from the written JSON.
 */
#include <veltranquist_bridge/wire/state.hpp>

#include <exception>
#include <initializer_list>
#include <string_view>

#include <boost/json/array.hpp>

#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::wire::state {

namespace {

namespace json = boost::json;

// Does nothing when the value is not an object, and erasing an absent key is harmless, so callers
// need not check either.
void drop_keys(json::value& value, std::initializer_list<std::string_view> keys) {
  auto* object = value.if_object();
  if (!object) return;
  for (auto key : keys) object->erase(key);
}

}  // namespace

std::expected<json::value, std::string> StatePayload::to_json() const {
  // Encoding and as_object can both throw; the exception's text becomes the error, so callers
  // handle one kind of failure.
  try {
    json::value value = veltranquist_json::to_raw(*this);
    auto& object = value.as_object();
    // An agents' key with the same name as one of the application's replaces that value.
    for (const auto& [key, member] : hosts) object[key] = member;
    return value;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Takes the payload by value, so the blanking never reaches the caller's state. Two states that
// differ only in gateway latency, say 12 ms and 40 ms, come out equal, while a change of tone or
// code still shows.
std::expected<json::value, std::string> StatePayload::semantic_value(StatePayload payload) {
  payload.last_probe_at_unix.reset();
  payload.last_validation_at_unix.reset();
  payload.gateway_status.latency_ms.reset();
  payload.proxy_stats = {};
  // Only the lifetime is blanked: gaining or losing a token, or a new length, still counts as a
  // change, as does a new token verdict.
  if (payload.cached_token) payload.cached_token->ttl_seconds = 0;
  if (payload.verified_identity) {
    payload.verified_identity->exp_unix.reset();
    payload.verified_identity->verified_at_unix = 0;
  }
  if (auto* rows = payload.hosts.if_contains("host_apps"); rows && rows->is_array()) {
    for (auto& row : rows->as_array()) {
      auto* health = row.is_object() ? row.as_object().if_contains("health") : nullptr;
      // Assigning null also adds the key where it was missing, so rows with and without a probe
      // time compare equal.
      if (health && health->is_object()) health->as_object()["probed_at_unix"] = nullptr;
    }
  }
  auto value = payload.to_json();
  if (!value) return value;
  auto& object = value->as_object();
  // These keys are removed after writing, since local_proxy is not a field of the record and can
  // only come from the agents' keys.
  if (auto* proxy = object.if_contains("local_proxy")) drop_keys(*proxy, {"probed_at_unix", "latency_ms"});
  if (auto* servers = object.if_contains("mcp_auth"); servers && servers->is_array()) {
    for (auto& server : servers->as_array()) drop_keys(server, {"probed_at_unix", "latency_ms", "session_id"});
  }
  return value;
}

}  // namespace veltranquist_bridge::wire::state
