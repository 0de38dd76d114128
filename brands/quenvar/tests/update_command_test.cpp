// `quenvar-bridge update`, a copy of the program itself, against the local test
// gateway publishing a newer Linux build: a download that is not the published
// one is refused and the program stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/gateway.hpp>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"
#include "quenvar_brand.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;
namespace tg = vq_test_gateway::bridge;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vq_test_gateway::Reply;

// The served archive is well formed but its announced digest belongs to other bytes, so the run
// gets as far as the download and fails at the checksum comparison.
TEST(UpdateCommandProgram, ACorruptedDownloadIsRefusedAndTheProgramKept) {
  vb::fsutil_test::TempDir dir;
  vq_test_gateway::Gateway gateway;
  const fs::path program = dir / "bin" / "quenvar-bridge";
  fs::create_directories(program.parent_path());
  // A second name for the built program (it is large): a refused update must
  // leave that very file in place.
  std::error_code linked;
  fs::create_hard_link(QUENVAR_BRIDGE_PROGRAM, program, linked);
  // A set error code means the hard link could not be made, for instance across file systems; the
  // copy then stands in, and the final check has to compare bytes instead of file identity.
  if (linked) fs::copy_file(QUENVAR_BRIDGE_PROGRAM, program);
  spit(dir / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n");
  gateway.on("POST", "/v1/auth/bridge/pat",
             Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
  tg::ReleaseSpec spec;
  spec.version = "99.1.0";
  spec.platform = "linux";
  spec.archive = tg::tar_gz({{"quenvar-bridge-99.1.0/quenvar-bridge", "#!/bin/sh\necho 'quenvar-bridge 99.1.0'\n"}});
  // Digest of a different text than the archive above, which makes the mismatch certain.
  spec.sha256 = tg::sha256_hex("the archive that was published");
  spec.piece_size = 4096;
  tg::serve_release(gateway, spec);

  const auto& brand = quenvar::brand();
  // The home, XDG and config paths passed here all lie under the temporary directory, and the
  // config file names the test gateway as the server.
  const auto ran = pt::run_program(
      dir.path(), {program.string(), "update", "--yes"},
      {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
       "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
       "XDG_CACHE_HOME=" + (dir / "cache").string(), brand.env("CONFIG") + "=" + (dir / "config.toml").string(),
       brand.env("PAT") + "=vqb_pat_one", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(ran.status, 3) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("quenvar-bridge 99.1.0 is available"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("update failed: checksum mismatch: expected " + *spec.sha256), std::string::npos) << ran.err;
  bool asked_for_linux = false;
  for (const auto& r : gateway.requests()) {
    if (r.target == "/v1/bridge/latest?platform=linux") asked_for_linux = true;
  }
  EXPECT_TRUE(asked_for_linux);
  // The download must be the last request, so the refusal is followed by no retry or other call.
  EXPECT_EQ(gateway.requests().back().target, "/v1/bridge/download/linux");
  if (!linked) {
    // Compares file identity, not content: a program replaced by an identical copy would fail
    // here.
    EXPECT_TRUE(fs::equivalent(program, QUENVAR_BRIDGE_PROGRAM));
  } else {
    EXPECT_TRUE(slurp(program) == slurp(QUENVAR_BRIDGE_PROGRAM));
  }
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(program.parent_path())) beside.push_back(e.path().filename());
  // The program must be alone in its directory, so a leftover partial download or backup fails the
  // test.
  EXPECT_EQ(beside, std::vector<fs::path>{"quenvar-bridge"});
}

}  // namespace
