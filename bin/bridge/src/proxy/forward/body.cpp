/*
 * Parses the whole request body, adds one metadata field and serializes the tree again. The string
 * is assigned only on the last step, after every guard has passed.
 */
#include <veltranquist_bridge/proxy/forward/body.hpp>

#include <boost/json.hpp>

#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::proxy::forward::body {

void stamp_opencode_session(std::string& body, const gateway::http::Headers& headers, std::string_view path) {
  if (!path.ends_with("/v1/chat/completions")) return;
  const auto header = headers.get("x-opencode-session");
  if (!header || !gateway::types::visible_ascii_header_value(*header)) return;
  const auto uuid = feedback::opencode_session::session_uuid_for_header(*header);
  auto parsed = veltranquist_json::parse_raw(body);
  if (!parsed || !parsed->is_object()) return;
  auto& root = parsed->as_object();
  if (!root.contains("metadata")) root["metadata"] = boost::json::object();
  auto& metadata = root["metadata"];
  // A user_id the agent already set is kept, and so is metadata of another type: with "metadata":
  // null the key exists, so no object is put in its place.
  if (!metadata.is_object() || metadata.as_object().contains("user_id")) return;
  // user_id is a string field holding JSON text, hence this object is serialized on its own before
  // the body is.
  boost::json::object user;
  user["session_id"] = uuid.to_string();
  metadata.as_object()["user_id"] = veltranquist_json::raw_to_string(boost::json::value(std::move(user)));
  body = veltranquist_json::raw_to_string(*parsed);
}

}  // namespace veltranquist_bridge::proxy::forward::body
