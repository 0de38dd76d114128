/*
 * Checks, over real loopback sockets, the small HTTP server through which a later launch asks the
 * running window to come forward. The shared fixture starts a server in a temporary directory,
 * where it publishes its port and token in a record file, and counts how often the focus callback
 * runs. Requests reach it either through the launcher's own request_focus or as hand-written
 * request lines, and the count tells whether they were honoured. Other cases cover clients that
 * stall, stopping the server's thread, a record that cannot be written and the address it listens
 * on.
 */
#include <veltranquist_bridge/gui/server.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "fsutil_test_support.hpp"
#include "gui_http_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace gs = vb::gui::server;
using namespace std::chrono_literals;
using vb::gui_test::http_exchange;
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// The server is declared last and so destroyed first, while the counter its callback increments
// and the directory holding its record still exist.
struct Running {
  vb::fsutil_test::TempDir dir;
  std::atomic<int> focused{0};
  std::optional<gs::FocusServer> server;

  // A failed start is a non-fatal failure here and leaves server empty, so each test asserts
  // r.server before using it. The callback captures this, which is sound because the atomic member
  // keeps the object from being copied or moved.
  explicit Running(std::chrono::milliseconds deadline = 2000ms) {
    auto started = gs::FocusServer::start({dir.path() / "bridge.json", [this] { ++focused; }, deadline});
    EXPECT_THAT(started, IsOk());
    if (started) server.emplace(std::move(*started));
  }
  // Takes the request line without its line ending and adds the headers of an empty request. The
  // server must have started.
  std::string ask(const std::string& line) {
    return http_exchange(server->port(),
                         line + "\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
};

// Compared with the whole answer, so an added header or body would fail the tests too.
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

}  // namespace

TEST(FocusServer, PublishesItsPortAndTokenInThePrivateRecord) {
  Running r;
  ASSERT_TRUE(r.server);
  const auto record = vb::single_instance::read_sidecar(r.dir.path() / "bridge.json");
  ASSERT_TRUE(record && record->has_value());
  // The server runs inside the test process, so the recorded pid is the test's own.
  EXPECT_EQ((*record)->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*record)->port, r.server->port());
  EXPECT_EQ((*record)->token, r.server->token());
  EXPECT_THAT(r.server->token(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(vb::fsutil_test::mode_of(r.dir.path() / "bridge.json"), 0600u);
  EXPECT_EQ(r.server->url(), "http://127.0.0.1:" + std::to_string(r.server->port()) + "/");
}

TEST(FocusServer, TheLaunchersRequestFocusesTheWindow) {
  Running r;
  ASSERT_TRUE(r.server);
  EXPECT_TRUE(vb::single_instance::request_focus(r.server->port(), r.server->token()));
  // Read without waiting: the callback must have run by the time the request returns.
  EXPECT_EQ(r.focused.load(), 1);
  // The token need not be the first parameter.
  EXPECT_EQ(r.ask("POST /api/focus_window?x=1&t=" + r.server->token() + " HTTP/1.1"), kNoContent);
  EXPECT_EQ(r.focused.load(), 2);
}

TEST(FocusServer, AnythingElseIsNotFound) {
  Running r;
  ASSERT_TRUE(r.server);
  std::string wrong = r.server->token();
  // Changes one character but keeps the length and the hexadecimal alphabet, so the token's value
  // is the sole thing wrong. An 'a' becomes 'b', and any other character becomes 'a'.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // Each line breaks one thing: method, token value, token length, missing token, path or
  // parameter name. The tokens one character too long and too short would pass a comparison that
  // stopped at the shorter length.
  for (const std::string& line : {
           "GET /api/focus_window?t=" + r.server->token() + " HTTP/1.1",
           "POST /api/focus_window?t=" + wrong + " HTTP/1.1",
           "POST /api/focus_window?t=" + r.server->token() + "0 HTTP/1.1",
           "POST /api/focus_window?t=" + r.server->token().substr(1) + " HTTP/1.1",
           std::string("POST /api/focus_window HTTP/1.1"),
           "POST /api/focus_window/?t=" + r.server->token() + " HTTP/1.1",
           "POST /api/other?t=" + r.server->token() + " HTTP/1.1",
           "POST /api/focus_window?token=" + r.server->token() + " HTTP/1.1",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(r.ask(line), kNotFound);
  }
  EXPECT_EQ(r.focused.load(), 0);
}

TEST(FocusServer, ASilentOrOversizedClientIsDroppedWithoutAnAnswer) {
  // The 200 ms deadline lies far below the 3 s and 5 s limits used below, so a slow machine does
  // not fail the test.
  Running r(200ms);
  ASSERT_TRUE(r.server);
  {
    vb::gui_test::RawConnection silent(r.server->port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.read_all(5s), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  {
    vb::gui_test::RawConnection flood(r.server->port());
    // The token is right, but the long header is not followed by the blank line that ends a
    // request, so the server must not act on what it has read.
    flood.send("POST /api/focus_window?t=" + r.server->token() + " HTTP/1.1\r\nX: " + std::string(9000, 'a'));
    EXPECT_EQ(flood.read_all(5s), "");
  }
  // The next client is served normally.
  EXPECT_TRUE(vb::single_instance::request_focus(r.server->port(), r.server->token()));
}

TEST(FocusServer, StopsPromptlyWhileWaitingForAConnection) {
  Running r;
  ASSERT_TRUE(r.server);
  const std::uint16_t port = r.server->port();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(r.server->stop(), IsOk());
  // One second is less than the fixture's 2000 ms deadline, so a stop that merely waited for a
  // deadline to run out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(vb::single_instance::request_focus(port, r.server->token()));
}

TEST(FocusServer, AWakeThatCannotConnectInTimeReportsTheTimeOut) {
  // The deadline is long so that the silent client still occupies the thread when stop is called,
  // after the 200 ms sleep and the connects.
  Running r(3000ms);
  ASSERT_TRUE(r.server);
  const std::uint16_t port = r.server->port();
  // The thread is busy with a silent client, and the listener's queue is full,
  // so the stop's connection is never established.
  vb::gui_test::RawConnection silent(port);
  std::this_thread::sleep_for(200ms);  // taken from the queue before it is filled
  std::vector<vb::fsutil::File> queued;
  // The sockets do not block, so connects beyond the queue's capacity stay pending instead of
  // holding up the loop, and their results do not matter. Keeping them in the vector leaves them
  // open until after the stop.
  for (int i = 0; i < 40; ++i) {
    vb::fsutil::File sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    queued.push_back(std::move(sock));
  }
  const auto stopped = r.server->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "thread bridge-focus-server could not be woken to stop; it was left running: " +
                                           std::make_error_code(std::errc::timed_out).message());
}

TEST(FocusServer, ARecordThatCannotBeWrittenFailsTheStart) {
  vb::fsutil_test::TempDir dir;
  // The record's parent is a regular file, so the write fails whatever rights the test runs with.
  vb::fsutil_test::spit(dir.path() / "file", "");
  auto started = gs::FocusServer::start({dir.path() / "file" / "bridge.json", [] {}});
  EXPECT_THAT(started, HoldsError<gs::FocusServerError::Record>());
  EXPECT_THAT(started.error().message(), ::testing::HasSubstr("write running-instance record"));
}

TEST(FocusServer, ListensOnTheLoopbackAddressAlone) {
  Running r;
  ASSERT_TRUE(r.server);
  {
    // All of 127/8 reaches the loopback interface here: a listener bound to
    // every address would take this connection as well.
    vb::fsutil::File sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(sock.is_open());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(r.server->port());
    // One is added in host order before the conversion, which gives 127.0.0.2.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    bool connected = ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // A non-blocking connect is usually still under way here. Becoming writable does not mean
    // success, since a refusal wakes poll as well, so SO_ERROR gives the outcome. A timeout counts
    // as not connected.
    if (!connected && errno == EINPROGRESS) {
      pollfd p{sock.fd(), POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      connected =
          ::poll(&p, 1, 1000) == 1 && ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    EXPECT_FALSE(connected);
  }
  EXPECT_TRUE(vb::single_instance::request_focus(r.server->port(), r.server->token()));
}
