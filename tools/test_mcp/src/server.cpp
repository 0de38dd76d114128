/*
 * Answers JSON-RPC requests that arrive as HTTP POSTs, using a table of scripted answers. Each
 * handler set up here leads to reply_to(), which parses the body, records the call, looks up the
 * method and wraps the answer. The script and the record are shared between the gateway handlers
 * and the test's own calls, so both are touched only under mu_.
 */
#include <vq_test_mcp/server.hpp>

#include <boost/json.hpp>

namespace vq_test_mcp {

namespace json = boost::json;

McpServer::McpServer(std::string path) : path_(std::move(path)) {
  gateway_.handle("POST", path_, [this](const vq_test_gateway::CapturedRequest& r) { return reply_to(r); });
}

void McpServer::serve_on(vq_test_gateway::Gateway& other, const std::string& path) {
  // The handler keeps a pointer to this object, so the other gateway must not call it once this
  // server is gone.
  other.handle("POST", path, [this](const vq_test_gateway::CapturedRequest& r) { return reply_to(r); });
}

void McpServer::on(std::string method, Answer answer) {
  std::lock_guard lock(mu_);
  // Replacing in place keeps one entry per method, so the latest answer wins.
  for (auto& [m, a] : answers_)
    if (m == method) {
      a = std::move(answer);
      return;
    }
  answers_.emplace_back(std::move(method), std::move(answer));
}

std::vector<Call> McpServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> McpServer::methods() const {
  std::vector<std::string> out;
  // calls() takes the lock and returns a copy, so no lock is held here; taking mu_ around it would
  // deadlock.
  for (const auto& c : calls()) out.push_back(c.method);
  return out;
}

vq_test_gateway::Reply McpServer::reply_to(const vq_test_gateway::CapturedRequest& request) {
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  std::string method;
  // Stays null when the body is not a JSON object or has no id, which marks a notification below.
  json::value id;
  if (!ec && body.is_object()) {
    const auto& o = body.as_object();
    if (auto* m = o.if_contains("method"); m && m->is_string()) method = std::string(m->as_string());
    if (auto* i = o.if_contains("id")) id = *i;
  }
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so unscripted and unparsable calls show up too.
    calls_.push_back(Call{method, request});
    for (const auto& [m, a] : answers_)
      if (m == method) answer = a;
  }
  if (!answer) {
    if (id.is_null()) return vq_test_gateway::Reply::text(202, "");
    answer = Answer::rpc_error(-32601, "Method not found");
  }
  vq_test_gateway::Reply reply;
  reply.status = answer->status;
  reply.headers = answer->headers;
  if (answer->raw_body) {
    reply.body = *answer->raw_body;
    reply.headers.emplace_back("Content-Type", "text/plain");
    return reply;
  }
  json::object out{{"jsonrpc", "2.0"}, {"id", id}};
  if (answer->error_code) {
    out["error"] = json::object{{"code", *answer->error_code}, {"message", answer->error_message}};
  } else {
    // The scripted result must be valid JSON, since this parse throws otherwise.
    out["result"] = json::parse(answer->result);
  }
  const std::string text = json::serialize(out);
  if (answer->event_stream) {
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    // Serialized JSON holds no raw line breaks, so one data line carries it whole; the blank line
    // ends the event.
    reply.body = "event: message\ndata: " + text + "\n\n";
  } else {
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = text;
  }
  return reply;
}

}  // namespace vq_test_mcp
