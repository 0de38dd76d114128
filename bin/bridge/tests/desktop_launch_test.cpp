/*
 * Checks what a launch does depending on who holds the bridge lock. If the lock is free,
 * desktop_launch runs the app and clears the sidecar record. If it is held, it reads port and
 * token from that record and asks the holder over loopback HTTP to show its window, with an alert
 * when that fails. LaunchFixture replaces the app, the diagnostics and the alert with recorders,
 * and its hold() lets the test play the running instance while FocusServer answers for it. The
 * exit status tells the outcomes apart.
 */
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fsutil_test_support.hpp"

namespace si = veltranquist_bridge::single_instance;
namespace fs = std::filesystem;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

// A one-shot loopback server that records the request and sends `answer`.
class FocusServer {
 public:
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
  // socket listens before the thread starts, so a client can connect even if accept has not been
  // reached yet.
  explicit FocusServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
      // the headers. The expected request has no body, so nothing follows it.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // If no client ever came, the thread still waits in accept. On Linux, shutting down the
  // listening socket wakes it; without that the join would never return.
  ~FocusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Joining first makes sure the thread has finished writing request_. The call blocks until a
  // client has been served.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

struct LaunchFixture {
  TempDir dir;
  fs::path lock = dir.path() / "quenvar" / "bridge.lock";
  fs::path record = si::sidecar_path(lock);
  std::vector<std::string> diags;
  std::vector<std::pair<std::string, std::string>> alerts;
  int gui_runs = 0;
  int gui_status = 0;

  // The callbacks capture the fixture, so it has to outlive the launch object.
  si::DesktopLaunch launch() {
    si::DesktopLaunch l;
    l.lock_path = lock;
    l.app_name = "Quenvar";
    l.run_gui = [this] {
      ++gui_runs;
      return gui_status;
    };
    l.diag = [this](std::string_view s) { diags.emplace_back(s); };
    l.alert = [this](std::string_view t, std::string_view m) { alerts.emplace_back(t, m); };
    return l;
  }
  // The caller keeps the returned lock in a local variable during the launch. Holder and launcher
  // are the same process here, so the lock has to conflict within one process too.
  si::LockFile hold() {
    auto taken = si::acquire(lock);
    EXPECT_TRUE(taken && taken->has_value());
    return std::move(**taken);
  }
  void write_record(std::uint16_t port) {
    std::ofstream(record) << si::sidecar_to_json({4242, port, std::string(64, 'f')});
  }
};

const char* kNoAnswer = "gui: another bridge instance holds the lock but did not answer the focus request; exiting";
const char* kAlertText =
    "It is not responding, so its window could not be opened. Quit it from the menu bar, then try again.";

}  // namespace

TEST(DesktopLaunch, RunsTheAppWhenTheLockIsFreeAndClearsTheRecord) {
  LaunchFixture f;
  f.gui_status = 5;
  // Nothing has taken the lock yet, so the folder is created by hand before the record can be
  // written.
  fs::create_directories(f.record.parent_path());
  f.write_record(1);
  // The app's own status, 5, is passed through.
  EXPECT_EQ(si::desktop_launch(f.launch()), 5);
  EXPECT_EQ(f.gui_runs, 1);
  EXPECT_FALSE(fs::exists(f.record));
  EXPECT_TRUE(f.diags.empty());
  auto again = si::acquire(f.lock);  // released afterwards
  EXPECT_TRUE(again && again->has_value());
}

TEST(DesktopLaunch, RecordThatCannotBeClearedMakesTheStatusOne) {
  LaunchFixture f;
  auto l = f.launch();
  l.run_gui = [&] {
    // A directory with something in it cannot be removed like a file, so clearing the record fails
    // after the app has returned 0.
    fs::create_directories(f.record / "inner");
    return 0;
  };
  EXPECT_EQ(si::desktop_launch(l), 1);
  ASSERT_EQ(f.diags.size(), 1u);
  EXPECT_EQ(f.diags[0].rfind("clear bridge sidecar: ", 0), 0u);
}

TEST(DesktopLaunch, FocusesTheRunningInstance) {
  LaunchFixture f;
  auto held = f.hold();
  FocusServer server("HTTP/1.1 204 No Content\r\n\r\n");
  f.write_record(server.port());
  EXPECT_EQ(si::desktop_launch(f.launch()), 0);
  EXPECT_EQ(server.request(), "POST /api/focus_window?t=" + std::string(64, 'f') +
                                  " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(f.diags, std::vector<std::string>{"gui: another bridge instance is already running; focused its window"});
  EXPECT_TRUE(f.alerts.empty());
  EXPECT_EQ(f.gui_runs, 0);
  // The record belongs to the instance that is still running, so a successful focus must leave it
  // in place.
  EXPECT_TRUE(fs::exists(f.record));
}

TEST(DesktopLaunch, UnansweredFocusRemovesTheStaleRecordAndAlerts) {
  struct Case {
    const char* answer;  // null: nothing listens on the port
  };
  // Status 200 is not the 204 of a focused window, so it counts as no answer, just like a refused
  // connection.
  for (const Case& c : {Case{"HTTP/1.1 200 OK\r\n\r\n"}, Case{nullptr}}) {
    LaunchFixture f;
    auto held = f.hold();
    std::optional<FocusServer> server;
    std::uint16_t port;
    if (c.answer) {
      server.emplace(c.answer);
      port = server->port();
    } else {
      // This server lives only to the end of the block. Its port is free again before the launch,
      // so connecting to it is refused.
      FocusServer closed("");
      port = closed.port();  // freed when `closed` goes
    }
    f.write_record(port);
    EXPECT_EQ(si::desktop_launch(f.launch()), 1);
    EXPECT_FALSE(fs::exists(f.record));
    EXPECT_EQ(f.diags, std::vector<std::string>{kNoAnswer});
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0], (std::pair<std::string, std::string>{"Quenvar is already running", kAlertText}));
  }
}

TEST(DesktopLaunch, MissingOrMalformedRecordGoesStraightToTheAlert) {
  for (bool malformed : {false, true}) {
    LaunchFixture f;
    auto held = f.hold();
    if (malformed) std::ofstream(f.record) << "{\"pid\":1}";
    auto l = f.launch();
    int focus_calls = 0;
    // This would report success if it were called, and the launch would then not end with status
    // 1.
    l.focus = [&](std::uint16_t, std::string_view) { return ++focus_calls, true; };
    EXPECT_EQ(si::desktop_launch(l), 1);
    EXPECT_EQ(focus_calls, 0);
    EXPECT_EQ(f.diags, std::vector<std::string>{kNoAnswer});
    EXPECT_EQ(f.alerts.size(), 1u);
  }
}

TEST(DesktopLaunch, LockThatCannotBeExaminedRefusesToStart) {
  LaunchFixture f;
  // A plain file where the lock folder belongs makes creating that folder fail, so the launch
  // cannot tell whether another instance runs. It then starts nothing and returns 70 instead of
  // the 1 used for an unresponsive holder.
  std::ofstream(f.dir.path() / "quenvar") << "a file where the folder should be";
  EXPECT_EQ(si::desktop_launch(f.launch()), 70);
  ASSERT_EQ(f.diags.size(), 1u);
  EXPECT_EQ(f.diags[0].rfind("gui: singleton check failed: create lock dir ", 0), 0u) << f.diags[0];
  EXPECT_NE(f.diags[0].find("; refusing to start a second instance blind"), std::string::npos);
  EXPECT_EQ(f.gui_runs, 0);
}
