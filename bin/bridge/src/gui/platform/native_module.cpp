// The desktop layer's module travels inside the program file (one file to
// install and to update) and is loaded from an anonymous memory file the
// first time `gui` needs it.
#include <veltranquist_bridge/gui/platform/platform.hpp>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gui/platform/native/entry.hpp>
#include <veltranquist_bridge/user_alert.hpp>

extern "C" const unsigned char veltranquist_desktop_module[];
extern "C" const std::size_t veltranquist_desktop_module_size;

namespace veltranquist_bridge::gui::platform {

namespace {

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::expected<native::Entry, std::string> load_entry() {
  // Kernels from 6.3 on may refuse an executable memory file unless asked
  // for one; older ones refuse the flag itself.
  constexpr unsigned kMfdExec = 0x0010U;
  int fd = ::memfd_create("desktop-module", MFD_CLOEXEC | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("desktop-module", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot hold the desktop module in memory", errno));
  const auto* bytes = veltranquist_desktop_module;
  std::size_t left = veltranquist_desktop_module_size;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(errno_text("cannot write the desktop module", err));
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Never closed: the layer's objects live as long as the program.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load the desktop module: ") + (why != nullptr ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, native::kEntryName);
  if (entry == nullptr) return std::unexpected(std::string("the desktop module has no entry"));
  return reinterpret_cast<native::Entry>(entry);
}

}  // namespace

std::expected<NativeOptions, std::string> native_options(const environment::Environment& env) {
  const auto& b = brand::get();
  NativeOptions options;
  options.path = env.path;
  options.app_name = std::string(b.app_name);
  options.program_name = std::string(b.short_name);
  return options;
}

std::expected<Platform, std::string> native_platform(const NativeOptions& options) {
  static const std::expected<native::Entry, std::string> entry = load_entry();
  if (!entry) return std::unexpected(entry.error());
  NativeOptions with_runner = options;
  if (!with_runner.runner) with_runner.runner = std::make_shared<user_alert::PosixCommandRunner>();
  std::expected<Platform, std::string> out = std::unexpected(std::string("the desktop module built nothing"));
  (*entry)(with_runner, out);
  return out;
}

}  // namespace veltranquist_bridge::gui::platform
