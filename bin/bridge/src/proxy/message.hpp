#pragma once
// Requests and responses of the proxy as the request service and forwarding
// see them, free of the HTTP server library. Bodies stream in both
// directions: a request body is read piece by piece against a limit, and a
// response body is relayed piece by piece as its source delivers it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/gateway/http/headers.hpp>

namespace veltranquist_bridge::proxy::message {

template <class T>
using Task = boost::asio::awaitable<T>;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // empty when the target has none
  gateway::http::Headers headers;
};

// What the request service keeps about one request for its log lines.
struct RequestInfo {
  std::string req_id;  // 8 lower-case hex digits, ending every line about the request
  std::string method;
  std::string path;
  std::string query;
  std::string peer;
  std::string host;
  std::string ua;
  std::uint64_t content_length = 0;
};

// A body source: the next piece (never empty), none at the end, or why it
// broke off. Pieces come as the peer sends them.
class BodySource {
 public:
  using Item = std::expected<std::optional<std::string>, std::string>;

  virtual ~BodySource() = default;
  virtual Task<Item> next() = 0;
  // The next item as next() would give it, when it is at hand without
  // waiting; nothing when only waiting would tell. Lets a writer send an
  // answer's head together with the pieces that came with it.
  virtual std::optional<Item> try_next() { return std::nullopt; }
};

// The request body of one request; a body nobody reads is drained or the
// connection closed by the server.
class RequestBody : public BodySource {
 public:
  // Whether a piece came (false at the end of the body), or why it broke off.
  using Appended = std::expected<bool, std::string>;

  // Bytes taken so far.
  virtual std::uint64_t consumed() const = 0;
  // The next piece, of at most `at_most` bytes where the body can tell,
  // appended to `to`: a body read from a socket reads it straight into the
  // room of `to`, which a caller gathering the whole body reserves once.
  virtual Task<Appended> append_next(std::string& to, std::size_t at_most);
  // The same when it is at hand without waiting; nothing when only waiting would tell.
  virtual std::optional<Appended> try_append_next(std::string& to, std::size_t at_most);
};

// A body that has nothing.
class EmptyBody final : public RequestBody {
 public:
  Task<std::expected<std::optional<std::string>, std::string>> next() override;
  std::uint64_t consumed() const override { return 0; }
};

struct Response {
  unsigned status = 200;
  gateway::http::Headers headers;
  // The whole body, unless `stream` is set; then the body is relayed from it
  // (with Content-Length when the headers give one, else chunked).
  std::string body;
  std::unique_ptr<BodySource> stream;
};

// Content-Type "text/plain" and Connection "close".
Response owned_response(unsigned status, std::string body);

}  // namespace veltranquist_bridge::proxy::message

namespace veltranquist_bridge::proxy {
using message::Response;
}
