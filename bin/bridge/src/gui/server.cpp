/*
 * Runs a one-thread HTTP responder on loopback that recognises a single request. Starting it binds
 * and listens, learns the port, writes the record with process id, port and token, and only then
 * spawns the thread. That thread accepts one connection at a time, reads the request head, checks
 * it against the token, runs the callback on a match and answers 204 or 404. The stop flag is
 * shared with the owning thread object and is looked at only after accept returns, so stopping
 * relies on the wake connection.
 */
#include <veltranquist_bridge/gui/server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <thread>

#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/proxy/wake.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::server {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::server";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// Tested before each read, not after, so a head can grow to at most 8191 + 512 = 8703 bytes.
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kReadPiece = 512;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string random_token() {
  std::uint8_t bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return hash::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Abandoned covers a slow, oversized or closed-early request and is dropped without a log line;
// Failed carries a system error that gets logged.
enum class HeadRead { Complete, Abandoned, Failed };

// Reads until the blank line, the deadline or the size limit.
HeadRead read_head(int fd, std::chrono::steady_clock::time_point deadline, std::string& head, std::error_code& error) {
  // The whole head is searched each time because the blank line may be split across two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= kMaxHead) return HeadRead::Abandoned;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds only, so less than one left counts as expired. A negative value must not
    // reach poll, which would then wait without limit.
    if (left.count() <= 0) return HeadRead::Abandoned;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = last_error();
      return HeadRead::Failed;
    }
    // A timeout goes back to the top, where the deadline check ends the loop.
    if (ready == 0) continue;
    char piece[kReadPiece];
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      error = last_error();
      return HeadRead::Failed;
    }
    // The peer closed its side before sending the blank line.
    if (n == 0) return HeadRead::Abandoned;
    head.append(piece, static_cast<std::size_t>(n));
  }
  return HeadRead::Complete;
}

std::error_code send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; this way it is an ordinary error.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void serve_one(int fd, const std::string& token, const FocusServerOptions& options) {
  // Bounds each blocking send to two seconds, since a client that never reads would otherwise hold
  // up the only serving thread.
  const timeval write_timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
  const auto deadline = std::chrono::steady_clock::now() + options.request_deadline;
  std::string head;
  std::error_code error;
  switch (read_head(fd, deadline, head, error)) {
    case HeadRead::Abandoned: return;
    case HeadRead::Failed: obs::warn(kTarget, "focus request failed", {{"error", error.message()}}); return;
    case HeadRead::Complete: break;
  }
  const bool focus = is_focus_request(head, token);
  // Runs before the reply, so a slow callback delays both the 204 and the next client. With no
  // callback set, a valid request still gets 204.
  if (focus && options.on_focus_request) options.on_focus_request();
  if (auto failed = send_all(fd, focus ? kNoContent : kNotFound)) {
    obs::warn(kTarget, "focus request failed", {{"error", failed.message()}});
  }
}

void serve(int listener, const std::string& token, const FocusServerOptions& options,
           const tasks::OwnedThread::StopFlag& stop) {
  for (;;) {
    fsutil::File conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // Tested before the connection is used, so the one that wakes accept for a stop is closed
    // unanswered. A request already being served finishes first.
    if (stop->load()) return;
    if (!conn.is_open()) {
      if (errno == EINTR) continue;
      stdio::diag("focus-server: accept failed: " + last_error().message());
      // A listener that keeps failing (out of descriptors) must not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    serve_one(conn.fd(), token, options);
  }
}

}  // namespace

std::string FocusServerError::message() const {
  if (auto* c = as<Bind>()) return "bind 127.0.0.1:0: " + c->error.message();
  if (auto* c = as<LocalPort>()) return "read the listener's port: " + c->error.message();
  if (auto* c = as<Record>()) return "write running-instance record " + c->path.string() + ": " + c->error.message();
  // Thread is the only case left here. A new case needs its own branch above, or std::get throws.
  return "start thread bridge-focus-server: " + std::get<Thread>(cause_).error.message();
}

// Only the request line counts; headers are ignored. For "POST /api/focus_window?t=ab HTTP/1.1"
// the target is the text between the two spaces, the path ends at the question mark, and "ab" is
// compared with the token.
bool is_focus_request(std::string_view head, std::string_view token) {
  const std::string text = sysproc::utf8_lossy(head);
  const std::string_view all(text);
  const std::string_view line = all.substr(0, all.find("\r\n"));
  if (!line.starts_with("POST ")) return false;
  std::string_view target = line.substr(5);
  target = target.substr(0, target.find(' '));
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // The missing-query test must come before the next line, where npos + 1 would wrap to 0 and take
  // the whole target as the query.
  if (path != "/api/focus_window" || q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first "t=" pair decides, even if a later one would match. Other pairs are skipped, so
    // "x=1&t=ab" still compares "ab", and the value is compared without percent-decoding.
    if (pair.starts_with("t=")) return proxy::secret::constant_time_eq(pair.substr(2), token);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

std::expected<FocusServer, FocusServerError> FocusServer::start(FocusServerOptions options) {
  auto listener = std::make_shared<fsutil::File>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->is_open()) return std::unexpected(FocusServerError::Bind{last_error()});
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the system picks a free one; getsockname below
  // overwrites addr with the real number.
  if (::bind(listener->fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener->fd(), 16) != 0) {
    return std::unexpected(FocusServerError::Bind{last_error()});
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(FocusServerError::LocalPort{last_error()});
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  std::string token = random_token();
  obs::info(kTarget, "single-instance focus server listening", {obs::Field::number("port", port)});

  const single_instance::RunningSidecar record{static_cast<std::uint32_t>(::getpid()), port, token};
  // Written once the socket is listening, so whoever reads the record can connect at once; such
  // connections wait in the backlog until the thread accepts them.
  if (auto written = fsutil::atomic_write_0600(options.record_path, single_instance::sidecar_to_json(record));
      !written) {
    return std::unexpected(FocusServerError::Record{options.record_path, written.error()});
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The connection itself is the signal: accept returns and sees the flag.
  auto wake = proxy::wake::wake_loopback_listener(port);
  // The closure shares ownership of the listener, keeping the descriptor open after this function
  // returns, and copies the token because the returned server keeps its own.
  auto body = [listener, token, options = std::move(options)](tasks::OwnedThread::StopFlag flag) {
    serve(listener->fd(), token, options, flag);
  };
  auto thread = tasks::OwnedThread::spawn("bridge-focus-server", stop, std::move(wake), std::move(body));
  if (!thread) return std::unexpected(FocusServerError::Thread{thread.error()});
  return FocusServer(port, std::move(token), std::move(*thread));
}

std::string FocusServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::expected<void, tasks::OwnedThreadError> FocusServer::stop() { return thread_.stop(); }

}  // namespace veltranquist_bridge::gui::server
