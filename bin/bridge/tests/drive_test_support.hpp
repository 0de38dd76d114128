#pragma once
// Fixtures of the document-drive tests: a Drive folder in a private temporary
// folder, small files in it, and identifiers made from a number.
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/hash.hpp>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::drive_test {

namespace fs = std::filesystem;
using veltranquist_identifiers::ContentHash;
using veltranquist_identifiers::DocumentId;
using veltranquist_identifiers::DocumentProposalId;
using veltranquist_identifiers::DocumentRevisionId;
using veltranquist_identifiers::UserId;

// "00000000-0000-4000-8000-{n as 12 digits}"
inline std::string uuid_text(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012u", n);
  return buf;
}
inline DocumentId doc_id(unsigned n) { return *DocumentId::try_new(uuid_text(n)); }
inline DocumentRevisionId rev_id(unsigned n) { return *DocumentRevisionId::try_new(uuid_text(1000 + n)); }
inline DocumentProposalId proposal_id(unsigned n) { return *DocumentProposalId::try_new(uuid_text(2000 + n)); }
inline ContentHash hash_of(std::string_view content) { return *ContentHash::try_new(hash::sha256_hex(content)); }
inline UserId user(std::string_view name) { return *UserId::try_new(std::string(name)); }

// A Unix socket bound at `path`, as a program leaves one in a folder; closed
// with the returned descriptor. Fails the test when it cannot be made.
inline int bind_unix_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = path.string();
  if (fd < 0 || text.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// While it lives, the calling thread is held to file permissions as any user
// is: root's power to read and search past them is dropped from its
// effective capabilities, and given back at the end.
class HeldToPermissions {
 public:
  HeldToPermissions() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
    held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, held) == 0;
  }
  ~HeldToPermissions() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  HeldToPermissions(const HeldToPermissions&) = delete;
  HeldToPermissions& operator=(const HeldToPermissions&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A Drive folder "Drive" inside a fresh temporary folder (not created).
struct TempDrive {
  fsutil_test::TempDir tmp;
  drive::DriveRoot root{tmp.path() / "Drive"};

  fs::path path(std::string_view gateway_path) const { return root.dir / fs::path(std::string(gateway_path)); }

  // Writes a file below the Drive folder, creating its folders.
  fs::path put(std::string_view gateway_path, std::string_view content) const {
    auto p = path(gateway_path);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace veltranquist_bridge::drive_test
