#pragma once
// Browser sign-in through a loopback redirect: a listener on 127.0.0.1 (the
// first free callback port), the gateway's sign-in page opened with a callback
// to it and a random `state`, and the one-time code taken from the callback
// that carries that state back. Requests that are not that callback (another
// path or method, a missing or wrong state) are answered 404 and ignored, so no
// other local process or web page can inject a code or end the sign-in.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_identifiers/url.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::auth::loopback {

inline constexpr std::array<std::uint16_t, 4> kCallbackPorts = {8767, 8768, 8769, 8770};
inline constexpr std::chrono::seconds kCallbackDeadline{300};

class LoopbackError : public NamedCases<LoopbackError> {
 public:
  struct Io {
    std::string source;
  };
  struct Bind {
    std::uint16_t port;
    std::string source;
  };
  struct PortsExhausted {
    std::string ports;  // the ports tried, joined by ", "
  };
  struct Timeout {
    std::uint64_t secs;
  };
  struct UnexpectedMethod {
    std::string method;
  };
  struct DashboardError {
    std::string value;
  };
  struct MissingCode {};
  using Cause = std::variant<Io, Bind, PortsExhausted, Timeout, UnexpectedMethod, DashboardError, MissingCode>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> LoopbackError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<LoopbackError>;
  Cause cause_;
};

// Hands the sign-in URL to the system's default handler ("xdg-open" here,
// "/usr/bin/open" on macOS). Tests put a scripted browser in its place.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  [[nodiscard]] virtual fsutil::IoResult<> open(const std::string& url) = 0;
};
BrowserOpener& system_browser();

class LoopbackServer {
 public:
  struct Impl;
  // The first callback port that is free; a port in use moves on to the next,
  // any other failure stops.
  [[nodiscard]] static std::expected<LoopbackServer, LoopbackError> bind(runtime::Runtime& rt);
  LoopbackServer(LoopbackServer&&) noexcept;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  ~LoopbackServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/callback".
  veltranquist_identifiers::ValidatedUrl callback_url() const;

  Impl& impl() { return *impl_; }

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The code (or the dashboard's error) of a callback request line.
[[nodiscard]] std::expected<std::string, LoopbackError> parse_code(std::string_view request_line);
// Percent-decoding of one query value: "%XX" to its byte, "+" to a blank, a
// "%" without two hex digits kept; a result that is not UTF-8 becomes empty.
std::string decode_component(std::string_view value);

// The pages the browser is shown (English, self-contained).
extern const std::string_view kSuccessPage;
extern const std::string_view kFailurePage;

// Opens the sign-in page and waits up to `deadline` for the callback that
// carries the state sent. The server is consumed. A failure is the session
// provider's loopback failure.
Task<std::expected<std::string, AuthError>> browser_sign_in(LoopbackServer server, std::string gateway_url,
                                                            BrowserOpener& browser,
                                                            std::chrono::milliseconds deadline = kCallbackDeadline);

}  // namespace veltranquist_bridge::auth::loopback
