#pragma once
// A private D-Bus session bus in a test folder, optionally with GNOME Keyring's
// Secret Service on it (a login keyring made and unlocked with a fixed
// password, kept under the folder). The bus activates nothing, so a missing
// service stays missing instead of being started with the machine's home.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"

namespace veltranquist_bridge::keyring_test {

namespace fs = std::filesystem;

// True when the tools are here; outside CI a missing tool skips, under CI it fails.
inline bool keyring_tools_present(std::string& missing) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/gdbus"}) {
    if (!fs::exists(tool)) {
      missing = tool;
      return false;
    }
  }
  return true;
}

#define VQ_REQUIRE_KEYRING_TOOLS()                                                                  \
  do {                                                                                              \
    std::string missing_tool;                                                                       \
    if (!::veltranquist_bridge::keyring_test::keyring_tools_present(missing_tool)) {                \
      if (std::getenv("CI") != nullptr) FAIL() << missing_tool << " is missing (scripts/setup.sh)"; \
      GTEST_SKIP() << missing_tool << " is missing (scripts/setup.sh installs it)";                 \
    }                                                                                               \
  } while (false)

class PrivateBus {
 public:
  explicit PrivateBus(bool with_keyring) {
    const fs::path root = dir_.path();
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fsutil_test::spit(root / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" +
                          (root / "bus").string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          "<allow own=\"*\"/></policy></busconfig>\n");
    // The forked daemon may print after its parent is gone: read its two lines as they come.
    const auto bus = program_test::run_program(
        root,
        {"/bin/sh", "-c", "dbus-daemon --config-file=\"$1\" --fork --print-address=1 --print-pid=1 | head -n 2", "sh",
         (root / "bus.conf").string()},
        {"HOME=" + root.string(), "PATH=/usr/bin:/bin"});
    const auto newline = bus.out.find('\n');
    if (bus.status != 0 || newline == std::string::npos) {
      error_ = "dbus-daemon: " + bus.err;
      return;
    }
    address_ = bus.out.substr(0, newline);
    pid_ = static_cast<pid_t>(std::atoll(bus.out.c_str() + newline + 1));
    if (!with_keyring) return;
    // --daemonize returns once the daemon is on the bus; it leaves when the bus goes.
    const auto keyring = program_test::run_program(
        root,
        {"/bin/sh", "-c", "printf test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize"},
        {"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
         "XDG_RUNTIME_DIR=" + (root / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"});
    if (keyring.status != 0) {
      error_ = "gnome-keyring-daemon: " + keyring.err;
      return;
    }
    // Its Secret Service comes onto the bus a moment after it returns.
    const auto owned = program_test::run_program(
        root, {"/usr/bin/gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"},
        {"DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"});
    if (owned.status != 0) error_ = "the Secret Service did not appear on the bus: " + owned.err;
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus (and the keyring) started.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The keyring's files.
  fs::path keyrings() const { return dir_.path() / "data" / "keyrings"; }

 private:
  fsutil_test::TempDir dir_;
  std::string address_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace veltranquist_bridge::keyring_test
