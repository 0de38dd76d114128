// Waking a thread blocked in accept on a loopback listener so that it sees
// its stop flag, and what OwnedThread reports when the wake fails.
#include <veltranquist_bridge/proxy/wake.hpp>
#include <veltranquist_bridge/tasks.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy_test_support.hpp"

namespace {

namespace wake = veltranquist_bridge::proxy::wake;
namespace tasks = veltranquist_bridge::tasks;
using veltranquist_bridge::proxy_test::unused_port;

// A listener on 127.0.0.1 that accepts only when asked to.
struct IdleListener {
  // Default member initializers run before the constructor body, so the socket is already open
  // when bind is called on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  IdleListener() {
    sockaddr_in a{};
    // The port stays zero from the empty initializer, which lets the system pick a free one.
    // getsockname then reads it back into the same struct, and ntohs turns it into host order for
    // the wake.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~IdleListener() { ::close(fd); }
  // Accepts one queued connection and reads it: the bytes it carried before its end.
  std::optional<std::string> take() const {
    // This blocks while the queue is empty, so the tests call take() after a wake has already
    // succeeded.
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    std::string got;
    char buf[64];
    // recv returns 0 at the peer's end and a negative value on error, and either ends the loop. A
    // connection that carried nothing gives an empty string, which differs from the nullopt of a
    // failed accept.
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return got;
  }
};

TEST(ListenerWake, NothingListeningIsRefusedAtOnce) {
  // The first call builds the wake for a port, and the trailing parentheses run it.
  auto woken = wake::wake_loopback_listener(unused_port())();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), std::errc::connection_refused);
}

TEST(ListenerWake, ABusyListenerIsReachedWithoutAnAcceptAndEachCallIsOneEmptyConnection) {
  IdleListener l;
  // Nothing accepts until both wakes have returned. The system completes the handshakes itself and
  // queues them, within the backlog of 8.
  const auto wake = wake::wake_loopback_listener(l.port);
  ASSERT_TRUE(wake()) << "the connection waits in the listener's queue";
  ASSERT_TRUE(wake());
  EXPECT_EQ(l.take(), "");
  EXPECT_EQ(l.take(), "") << "nothing is written; the reader meets the end at once";
}

TEST(ListenerWake, AConnectionThatIsNotEstablishedInTimeIsATimeOut) {
  // A listener whose queue is full: the system leaves further handshakes unanswered.
  IdleListener l;
  ::listen(l.fd, 0);
  // Connections that got through are kept open while the queue is being filled and the wake is
  // tried.
  std::vector<int> queued;
  const auto wake = wake::wake_loopback_listener(l.port);
  std::optional<std::error_code> failed;
  // How many connections a backlog of 0 admits is up to the system, so the loop probes for it. A
  // probe that connects takes a place in the queue; one that fails suggests the queue is full, and
  // the wake is then tried. If the wake still gets through, the next round probes again.
  for (int i = 0; i < 8 && !failed; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 200000 microseconds is 200 ms. On Linux the send timeout also bounds connect, so a probe
    // into the full queue does not hang.
    timeval limit{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      queued.push_back(c);
      continue;
    }
    ::close(c);
    auto woken = wake();
    if (!woken) failed = woken.error();
  }
  for (int c : queued) ::close(c);
  ASSERT_TRUE(failed) << "the queue never filled";
  EXPECT_EQ(*failed, std::errc::timed_out);
}

TEST(ListenerWake, StopsAThreadBlockedInAccept) {
  IdleListener l;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread gets the descriptor by value. The listener is declared before the thread object and
  // so is destroyed after it.
  const int fd = l.fd;
  auto thread = tasks::OwnedThread::spawn("bridge-focus-server", stop, wake::wake_loopback_listener(l.port),
                                          [fd](tasks::OwnedThread::StopFlag flag) {
                                            for (;;) {
                                              const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                                              // The flag is looked at after accept returns, so
                                              // stop() has to set it before its wake connects. In
                                              // the other order the loop would take the
                                              // connection, read false and block again.
                                              if (flag->load()) {
                                                // The accepted connection may be the wake itself,
                                                // and it has to be closed on this path too.
                                                if (c >= 0) ::close(c);
                                                return;
                                              }
                                              if (c >= 0) ::close(c);
                                            }
                                          });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->stop());
  EXPECT_TRUE(thread->finished());
}

TEST(ListenerWake, AThreadThatCannotBeWokenIsLeftRunningWithTheReason) {
  // This body ignores its stop flag, so opening the gate is what ends it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership keeps the gate alive for a thread that stop() leaves running and that may
  // outlast the test body.
  auto gate = std::make_shared<Gate>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = tasks::OwnedThread::spawn("bridge-focus-server", stop, wake::wake_loopback_listener(unused_port()),
                                          [gate](tasks::OwnedThread::StopFlag) {
                                            std::unique_lock lock(gate->mu);
                                            // The predicate covers a gate opened before the wait
                                            // began as well as a spurious wake-up.
                                            gate->cv.wait(lock, [&] { return gate->open; });
                                          });
  ASSERT_TRUE(thread);
  auto stopped = thread->stop();
  ASSERT_FALSE(stopped);
  // The expected text takes its tail from the same error code, so it does not depend on the
  // platform's wording.
  EXPECT_EQ(stopped.error().message(), "thread bridge-focus-server could not be woken to stop; it was left running: " +
                                           std::make_error_code(std::errc::connection_refused).message());
  {
    // Setting the flag under the mutex means the thread cannot miss it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
