// The diagnostics dump: its path lines, and the command's whole output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/diagnostics_state.hpp>
#include <veltranquist_bridge/integration/claude_desktop/readout.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace files = veltranquist_bridge::diagnostics_state::files;
namespace fs = std::filesystem;
using vb::fsutil_test::spit;

TEST(DiagnosticsFiles, PathLines) {
  vb::fsutil_test::TempDir dir;
  const fs::path file = dir / "config.toml";
  spit(file, "12345");
  ::chmod(file.c_str(), 0640);
  const std::string ids = " uid " + std::to_string(::getuid()) + " gid " + std::to_string(::getgid());
  EXPECT_EQ(files::mode_line(file), "mode 640" + ids);
  std::vector<std::string> out;
  files::append_path(out, "config.toml", file);
  files::append_path(out, "known root", dir.path());
  files::append_path(out, "last sync", dir / "missing.json");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "  config.toml: " + file.string() + ": 5 bytes readable");
  EXPECT_EQ(out[1], "    mode 640" + ids);
  EXPECT_EQ(out[2], "  known root: " + dir.path().string() + ": dir listable");
  EXPECT_EQ(out[4], "  last sync: " + (dir / "missing.json").string() +
                        ": <No such file or directory> UNREADABLE: "
                        "No such file or directory");
  EXPECT_EQ(out[5], "    mode: <No such file or directory>");
}

TEST(DiagnosticsPolicy, SummaryLinesInOrderWithTheKeyOnlyByFingerprint) {
  namespace cd = vb::integration::claude_desktop;
  cd::PolicyReadout readout;
  EXPECT_EQ(cd::policy_summary(readout), std::vector<std::string>{"source: <no managed policy>"});
  readout.source = "/Library/Managed Preferences/com.anthropic.claudefordesktop.plist";
  readout.api_key_fingerprint = "sha256:ab12";
  readout.shown = {{"inferenceProvider", "gateway"}, {"disableAutoUpdates", "true"}};
  EXPECT_EQ(cd::policy_summary(readout),
            (std::vector<std::string>{"source: /Library/Managed Preferences/com.anthropic.claudefordesktop.plist",
                                      "api key fingerprint: sha256:ab12", "disableAutoUpdates = true",
                                      "inferenceProvider = gateway"}));
  cd::PolicyReadout failed;
  failed.read_error = "plutil exited 1: bad";
  EXPECT_EQ(cd::policy_summary(failed),
            (std::vector<std::string>{"source: <no managed policy>", "read error: plutil exited 1: bad"}));
}

TEST(DiagnosticsCommand, PrintsTheBuildBlockTheDumpAndTheRegistrySection) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  auto o = vb::cli_test::run({"diagnostics"});
  EXPECT_EQ(o.status, 0);
  const auto& b = vb::brand::get();
  const std::string head = vb::buildinfo::render() + "\n" + std::string(b.slug) + " " + std::string(b.version) + " (" +
                           std::string(vb::buildinfo::short_sha()) + ")\n\nproxy:\n  install id: ";
  EXPECT_TRUE(o.out.starts_with(head)) << o.out;
  for (const std::string& part : std::vector<std::string>{
           "\n  endpoint:   http://127.0.0.1:", "\n  port 48217: ", "\n\nport file:\n",
           "\n\nconfig dir:\n  " + home.config_dir().string() + "\n",
           "\n  " + std::string(b.config_file_name) + ": " + home.config_file().string() + ": ", "\n\norg-plugins:\n",
           "\n\nhost profiles:\n  claude-desktop: ", "\n\nworking dirs:\n  staging: ",
           "\n  last sync: " + (home.metadata_dir() / "last-sync.json").string() + ": <",
           "\n\nsingle instance:\n  lock: ", "\n\nupdate:\n  policy: ", "\n  gateway: " + home.origin() + "\n",
           std::string("\n\nclaude desktop policy:\n  source: <no managed policy>\n"),
           std::string("\n\n\nbridge processes:\n")})
    EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
  EXPECT_EQ(o.out.find("handoff"), std::string::npos);
  EXPECT_EQ(o.out.find("not available in this build"), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("\n\n<no registry on this platform>\n")) << o.out;
  EXPECT_EQ(vb::cli_test::run({"diagnostics", "x"}).status, 64);
}

// Whatever a host profile holds under a key that names a secret is shown by
// its length only; other values are shown as they are.
TEST(DiagnosticsCommand, ProfileValuesUnderSecretKeysShowOnlyTheirLength) {
  vb::home_test::TempHome home;
  vb::fsutil_test::ScopedEnv hermes{"HERMES_HOME", (home.dir.path() / "hermes").string()};
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  vb::fsutil_test::spit_into(home.dir.path() / "hermes" / "config.yaml",
                             "providers:\n  veltranquist-gateway:\n    base_url: http://127.0.0.1:48217/v1\n"
                             "    key_env: sk-ant-0123456789abcdef\n");
  auto o = vb::cli_test::run({"diagnostics"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("\n    providers.veltranquist-gateway.base_url = http://127.0.0.1:48217/v1\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\n    providers.veltranquist-gateway.key_env = <23 chars>\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("sk-ant-0123456789abcdef"), std::string::npos) << o.out;
}

}  // namespace
