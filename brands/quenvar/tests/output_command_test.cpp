// The program's own exit status when its standard output cannot take what it
// prints: a script that saves `status` or `whoami` into a file on a full disk
// must not be told that it worked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;

TEST(ProgramOutput, OutputThatCannotBeWrittenFailsTheCommand) {
  vb::fsutil_test::TempDir dir;
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                        "PATH=/usr/bin:/bin"};
  struct Case {
    const char* redirect;
    int status;
  } cases[] = {{">/dev/full", 1}, {">/dev/null", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    const auto ran = pt::run_program(
        dir.path(), {"/bin/sh", "-c", std::string("exec \"$0\" --version ") + c.redirect, QUENVAR_BRIDGE_PROGRAM}, env);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (c.status != 0) {
      EXPECT_NE(ran.err.find("standard output could not be written: No space left on device"), std::string::npos)
          << ran.err;
    }
  }
}

}  // namespace
