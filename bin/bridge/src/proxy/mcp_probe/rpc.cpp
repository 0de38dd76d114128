/*
 * Builds the JSON-RPC messages and headers that an MCP probe sends and turns the answers into
 * values, doing no I/O itself. It covers two ways of talking: a stateless one, where a request
 * carries its version and client data in "_meta" and in headers, and a session one, which opens
 * with initialize and passes a session id along afterwards. Both answer readers first take the
 * JSON text out of the body with event_data, then decode it into records private to this file.
 */
#include <veltranquist_bridge/proxy/mcp_probe/rpc.hpp>

#include <boost/json.hpp>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::proxy::mcp_probe::rpc {

namespace json = boost::json;

namespace {

struct DiscoverResult {
  std::vector<std::string> supported_versions;
};
VQ_JSON_RECORD(DiscoverResult, def("supportedVersions", &DiscoverResult::supported_versions))

struct DiscoverResponse {
  std::optional<DiscoverResult> result;
};
VQ_JSON_RECORD(DiscoverResponse, opt("result", &DiscoverResponse::result))

struct JsonRpcErrorRecord {
  std::int64_t code = 0;
  std::string message;
};
VQ_JSON_RECORD(JsonRpcErrorRecord, req("code", &JsonRpcErrorRecord::code), req("message", &JsonRpcErrorRecord::message))

struct ToolsListResult {
  std::optional<std::vector<McpTool>> tools;
};
VQ_JSON_RECORD(ToolsListResult, opt("tools", &ToolsListResult::tools))

struct ToolsListResponse {
  // Both members are optional so that a success and an error reply decode into the same record;
  // parse_tools then decides which one it has.
  std::optional<ToolsListResult> result;
  std::optional<JsonRpcErrorRecord> error;
};
VQ_JSON_RECORD(ToolsListResponse, opt("result", &ToolsListResponse::result), opt("error", &ToolsListResponse::error))

json::object client_info() { return {{"name", kClientName}, {"version", std::string(brand::get().version)}}; }

// With no handshake before it, a stateless request has to bring the protocol version, capabilities
// and client identity itself. The empty capabilities object declares no optional client features.
json::object meta_params() {
  json::object meta;
  meta["io.modelcontextprotocol/protocolVersion"] = kCurrentVersion;
  meta["io.modelcontextprotocol/clientCapabilities"] = json::object();
  meta["io.modelcontextprotocol/clientInfo"] = client_info();
  return {{"_meta", std::move(meta)}};
}

std::string request(std::uint32_t id, std::string_view method, json::object params) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["method"] = method;
  o["params"] = std::move(params);
  return json::serialize(o);
}

// Accepts 0x20 to 0x7e: a space passes, while a tab (0x09), DEL (0x7f) and the bytes of non-ASCII
// UTF-8 characters fail. An empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

std::string RpcError::message() const {
  struct Text {
    std::string operator()(const Transport& t) const { return "MCP tools/list transport: " + t.error.message(); }
    std::string operator()(const Decode& d) const { return "MCP tools/list response: " + d.error; }
    std::string operator()(const JsonRpc& e) const {
      return "MCP tools/list returned JSON-RPC error " + std::to_string(e.code) + ": " + e.message;
    }
    std::string operator()(const MissingTools&) const {
      return "MCP tools/list response did not contain a result.tools array";
    }
  };
  // The visitor needs an overload for each alternative of the variant, so a new error kind without
  // its text does not compile.
  return std::visit(Text{}, v);
}

gateway::http::Request post(std::string url, std::string_view authorization) {
  gateway::http::Request r(gateway::http::Method::Post, std::move(url));
  r.headers.append("Authorization", std::string(authorization));
  r.headers.append("Content-Type", "application/json");
  r.headers.append("Accept", "application/json, text/event-stream");
  return r;
}

void stateless(gateway::http::Request& request, std::string_view method) {
  request.headers.append("mcp-method", std::string(method));
  request.headers.append("mcp-protocol-version", std::string(kCurrentVersion));
}

// Without a session id the header is left out altogether, not sent empty.
void with_session(gateway::http::Request& request, const std::optional<std::string>& session_id) {
  if (session_id) request.headers.append("mcp-session-id", *session_id);
}

std::string discover_body() { return request(1, "server/discover", meta_params()); }

std::string initialize_body() {
  json::object params;
  params["protocolVersion"] = kInitializeVersion;
  params["capabilities"] = json::object();
  params["clientInfo"] = client_info();
  return request(1, "initialize", std::move(params));
}

// Carries no "id", which makes it a JSON-RPC notification: the server owes it no JSON-RPC reply.
std::string initialized_notification() {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

// Both listing forms use id 2, because id 1 belongs to the discover or initialize request that
// opens the exchange.
std::string tools_list_stateless_body() { return request(2, "tools/list", meta_params()); }
std::string tools_list_session_body() { return request(2, "tools/list", json::object()); }

std::string content_type(const gateway::http::Headers& headers) {
  auto v = headers.get("content-type");
  // A missing value and an unprintable one both become empty, which event_data then treats as a
  // plain JSON body.
  if (!v || !visible_ascii(*v)) return {};
  return std::string(*v);
}

// For an event stream, "event: message", "data: {"a":" and "data: 1}" on three lines give {"a":, a
// newline and 1}. Lines with other fields, comments and blank lines add nothing, so a stream
// without data lines gives an empty text, which then fails to decode as JSON.
std::string event_data(std::string_view type, std::string_view body) {
  if (type.find("text/event-stream") == std::string_view::npos) return std::string(body);
  std::string out;
  bool first = true;
  while (!body.empty()) {
    const auto eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    // The rest is advanced before the line is examined, so the `continue` below cannot loop on the
    // same line. A last line without a newline is still handled, as the rest then becomes empty.
    body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A flag is used because `out` may still be empty after a first, empty data line: "data:"
    // followed by "data: x" must give a newline and then x.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

// False also covers an answer that does not decode or has no result, so callers cannot tell a
// failed discovery from a server lacking the version.
bool discover_supports_current(std::string_view type, std::string_view body) {
  auto parsed = veltranquist_json::from_str<DiscoverResponse>(event_data(type, body));
  if (!parsed || !parsed->result) return false;
  for (const auto& v : parsed->result->supported_versions)
    if (v == kCurrentVersion) return true;
  return false;
}

std::expected<std::vector<McpTool>, RpcError> parse_tools(std::string_view type, std::string_view body) {
  auto parsed = veltranquist_json::from_str<ToolsListResponse>(event_data(type, body));
  if (!parsed) return std::unexpected(RpcError{Decode{parsed.error().message()}});
  // The error is looked at before the result, so a reply holding both is reported as an error. An
  // empty tools array is a success with no tools; only an absent result or array becomes
  // MissingTools.
  if (parsed->error) return std::unexpected(RpcError{JsonRpc{parsed->error->code, parsed->error->message}});
  if (!parsed->result || !parsed->result->tools) return std::unexpected(RpcError{MissingTools{}});
  return std::move(*parsed->result->tools);
}

}  // namespace veltranquist_bridge::proxy::mcp_probe::rpc
