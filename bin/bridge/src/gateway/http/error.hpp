#pragma once
// The HTTP client's error value: what failed (kind), whether it was a time-out,
// whether it happened before a connection was established, the URL of the
// request and a detail text.
//
// Display text: "{what}[ for url ({url})][: {detail}]" where what is
//   Builder  "builder error"                 (the request could not be built)
//   Request  "error sending request"         (no response head arrived)
//   Body     "error reading response body"   (the body broke off)
//   Decode   "error decoding response body"  (the caller could not decode it)
// Details the client writes: "invalid URL: {}", "URL scheme is not allowed",
// "URL has no host", "invalid header name: {}", "invalid header value for {}",
// "dns error: {}", "no addresses found", "tcp connect error: {}",
// "tls handshake failed: {}", "connect timed out", "operation timed out",
// "connection closed before message completed", "invalid HTTP response: {}",
// "connection error: {}".
#include <optional>
#include <string>

namespace veltranquist_bridge::gateway::http {

class HttpError {
 public:
  enum class Kind { Builder, Request, Body, Decode };

  HttpError(Kind kind, std::string detail, bool timeout = false, bool connect = false)
      : kind_(kind), detail_(std::move(detail)), timeout_(timeout), connect_(connect) {}

  static HttpError builder(std::string detail) { return {Kind::Builder, std::move(detail)}; }
  // Wraps a decoding failure of a body the caller read (for example JSON).
  static HttpError decode(std::string detail) { return {Kind::Decode, std::move(detail)}; }

  Kind kind() const { return kind_; }
  bool is_timeout() const { return timeout_; }
  // True when the failure happened while connecting (name lookup, TCP or TLS):
  // the request never reached the server.
  bool is_connect() const { return connect_; }
  const std::optional<std::string>& url() const { return url_; }
  const std::string& detail() const { return detail_; }

  HttpError with_url(std::string url) const&;
  // The same error without its URL, for texts that must not name the server
  // or carry a query string.
  HttpError without_url() const&;

  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  bool timeout_ = false;
  bool connect_ = false;
  std::optional<std::string> url_;
};

}  // namespace veltranquist_bridge::gateway::http
