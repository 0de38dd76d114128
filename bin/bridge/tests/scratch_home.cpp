// Every test process starts with its home and base folders in a scratch folder
// of its own, so a test that sets none of them (or a program it starts) never
// writes the machine's real home: CI runs as root, where that is /root.
#include <veltranquist_bridge/environment.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class ScratchHome final : public testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-test-home.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_FAIL() << "cannot make a scratch home";
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    for (const auto& [variable, folder] :
         {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
          std::pair{"XDG_STATE_HOME", ".local/state"}, std::pair{"XDG_CACHE_HOME", ".cache"}}) {
      ::setenv(variable, (dir_ / folder).c_str(), 1);
    }
    // The program reads its environment once; a static object may have read it already.
    veltranquist_bridge::environment::install(veltranquist_bridge::environment::Environment::from_process());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] testing::Environment* const kScratchHome = testing::AddGlobalTestEnvironment(new ScratchHome);

}  // namespace
