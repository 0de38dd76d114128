#pragma once
// A small MCP server for tests: streamable HTTP on 127.0.0.1 (every message
// one POST), JSON-RPC 2.0, with a scripted answer per method. Every call is
// recorded with its headers. Built on the test gateway's HTTP server.
#include <vq_test_gateway/gateway.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_test_mcp {

struct Answer {
  unsigned status = 200;
  // The JSON of "result"; with `error_code` set an error object goes instead.
  std::string result = "{}";
  std::optional<std::int64_t> error_code;
  std::string error_message;
  bool event_stream = false;            // the answer as one "data:" line of an event stream
  std::optional<std::string> raw_body;  // sent as given instead of a JSON-RPC answer
  vq_test_gateway::HeaderList headers;  // added to the answer (an "mcp-session-id", say)

  static Answer tools(std::string tools_json) {
    Answer a;
    a.result = "{\"tools\":" + tools_json + "}";
    return a;
  }
  static Answer rpc_error(std::int64_t code, std::string message) {
    Answer a;
    a.error_code = code;
    a.error_message = std::move(message);
    return a;
  }
  static Answer http(unsigned status, std::string body) {
    Answer a;
    a.status = status;
    a.raw_body = std::move(body);
    return a;
  }
};

struct Call {
  std::string method;  // the JSON-RPC method of the body ("" when it has none)
  vq_test_gateway::CapturedRequest request;
};

class McpServer {
 public:
  // Serves POST on `path`. Unscripted methods answer the JSON-RPC error
  // -32601 "Method not found"; notifications are answered 202 unless scripted.
  explicit McpServer(std::string path = "/mcp");

  // The standing answer to a method.
  void on(std::string method, Answer answer);
  // Answers on `path` of another server too, with the same script and record
  // (a managed server that lives on the gateway's own origin).
  void serve_on(vq_test_gateway::Gateway& other, const std::string& path);
  std::string url() const { return gateway_.url(path_); }
  std::vector<Call> calls() const;
  std::vector<std::string> methods() const;
  vq_test_gateway::Gateway& gateway() { return gateway_; }

 private:
  vq_test_gateway::Reply reply_to(const vq_test_gateway::CapturedRequest& request);

  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Answer>> answers_;
  std::vector<Call> calls_;
  vq_test_gateway::Gateway gateway_;
};

}  // namespace vq_test_mcp
