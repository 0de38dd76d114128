#pragma once
// The focus server: a tiny loopback listener through which a second launch of
// the desktop application asks this one to bring its settings window forward.
// Its port and token are published in the running-instance record beside the
// single-instance lock; the one request served is
// "POST /api/focus_window?t={token}".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::server {

struct FocusServerOptions {
  // The running-instance record ("bridge.json" beside "bridge.lock").
  std::filesystem::path record_path;
  // Called on the server's thread for every accepted focus request; posts
  // the window's focus event.
  std::function<void()> on_focus_request;
  // How long one client may take to send its request head.
  std::chrono::milliseconds request_deadline{2000};
};

class FocusServerError : public NamedCases<FocusServerError> {
 public:
  struct Bind {
    std::error_code error;
  };
  struct LocalPort {
    std::error_code error;
  };
  struct Record {
    std::filesystem::path path;
    fsutil::IoError error;
  };
  struct Thread {
    std::error_code error;
  };
  using Cause = std::variant<Bind, LocalPort, Record, Thread>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> FocusServerError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<FocusServerError>;
  Cause cause_;
};

class FocusServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses, mints the 64-hex-digit
  // token, writes the record and starts the thread "bridge-focus-server".
  [[nodiscard]] static std::expected<FocusServer, FocusServerError> start(FocusServerOptions options);

  FocusServer(FocusServer&&) noexcept = default;
  FocusServer& operator=(FocusServer&&) noexcept = default;
  // Stops the thread (see `stop`).
  ~FocusServer() = default;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:{port}/"
  std::string url() const;

  // Sets the stop flag, unblocks the waiting accept with a connection of its
  // own and joins the thread.
  [[nodiscard]] std::expected<void, tasks::OwnedThreadError> stop();

 private:
  FocusServer(std::uint16_t port, std::string token, tasks::OwnedThread thread)
      : port_(port), token_(std::move(token)), thread_(std::move(thread)) {}
  std::uint16_t port_ = 0;
  std::string token_;
  tasks::OwnedThread thread_;
};

// What one request head is answered: true for the focus request with the
// right token (compared in constant time).
bool is_focus_request(std::string_view head, std::string_view token);

}  // namespace veltranquist_bridge::gui::server
