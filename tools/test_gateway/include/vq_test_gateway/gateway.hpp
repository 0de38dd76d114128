#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and demos: scripted replies
// per method and path, every request captured, accepted TCP connections
// counted; plain HTTP or HTTPS with a certificate from an ephemeral CA.
// It serves on a thread of its own, so tests may block while it answers.
#include <vq_test_gateway/test_ca.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_test_gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  enum class Framing {
    ContentLength,   // Content-Length added unless the headers carry one
    Chunked,         // every piece one chunk
    CloseDelimited,  // no length; the connection closes after the body
  };

  unsigned status = 200;
  HeaderList headers;
  // The body; `pieces`, when given, replaces it and is written piece by piece.
  std::string body;
  std::vector<std::string> pieces;
  Framing framing = Framing::ContentLength;
  std::chrono::milliseconds delay{0};        // before the status line
  std::chrono::milliseconds piece_delay{0};  // before every piece after the first
  // Per piece, before it (the first too); replaces piece_delay where given.
  std::vector<std::chrono::milliseconds> piece_delays;
  bool close_after = false;  // close the connection after the reply, without saying so
  enum class End {
    Complete,  // the body ends as its framing says
    BreakOff,  // the connection closes after the last piece, the body unfinished
    Hold,      // the body stays open until the client or the gateway closes the connection
  };
  End end = End::Complete;
  bool drop = false;  // read the request, then close without any reply

  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
};

struct CapturedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string sni;             // server name the TLS client sent, if any

  std::optional<std::string> header(std::string_view name) const;
};

class Gateway {
 public:
  struct Options {
    bool tls = false;
    // Names the server certificate is issued for.
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    // Issuer of the server certificate; a fresh CA when not given.
    std::shared_ptr<const TestCa> ca;
    std::uint16_t port = 0;  // 0: an ephemeral port
  };

  Gateway();
  explicit Gateway(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  // The issuing CA's certificate (empty in plain mode).
  std::string ca_pem() const;

  // The standing reply to a method and path (query ignored). Unscripted
  // requests get 404.
  void on(std::string method, std::string path, Reply reply);
  // A reply made per request (after any queued one, before a standing one);
  // called on the server's thread. A path ending in "*" serves every path that
  // begins with the text before it and has no reply of its own.
  void handle(std::string method, std::string path, std::function<Reply(const CapturedRequest&)> handler);
  // A reply used once, before the standing one; several queue up in order.
  void once(std::string method, std::string path, Reply reply);
  // Called on the server's thread for every request as it is captured.
  void on_request(std::function<void(const CapturedRequest&)> observer);

  std::vector<CapturedRequest> requests() const;
  std::size_t accepted_connections() const;
  // Closes every open connection at once, as a server that gives up idle
  // connections does.
  void close_connections();
  // Forgets captured requests and the connection count (scripts stay).
  void reset_counters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A query value of a request target, percent-decoded ("+" as a blank); none
// when the query has no such name.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// The gateway's browser sign-in page, for `Gateway::handle`: sends the browser
// (302) to the request's `redirect` with `code` and the request's `state`, when
// it has one. Without a `redirect` it answers 400.
std::function<Reply(const CapturedRequest&)> sign_in_page(std::string code);

}  // namespace vq_test_gateway
