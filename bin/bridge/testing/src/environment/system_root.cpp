// Every test binary that links the testing library runs with the brand's
// SYSTEM_ROOT pointing into a private temporary folder: no test reads or
// writes the machine's /etc, /usr or /Library, whatever the runner's own
// environment holds. A test that needs another root sets it for its scope.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>

namespace veltranquist_bridge::testing {
namespace {

class PrivateSystemRoot final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vq-system-root.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::system_category());
    root_ = templ;
    ::setenv(brand::get().env("SYSTEM_ROOT").c_str(), root_.c_str(), 1);
    environment::Environment next = *environment::current();
    next.system_root = root_.string();
    environment::install(std::move(next));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateSystemRoot =
    ::testing::AddGlobalTestEnvironment(new PrivateSystemRoot);

}  // namespace
}  // namespace veltranquist_bridge::testing
