// The `proxy` command's connection guide.
#include <veltranquist_bridge/cli/proxy.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

TEST(ProxyCommandGuide, TwentyFourLinesWithTheOriginAndTheTokenInPlace) {
  const std::string guide =
      veltranquist_bridge::cli::proxy::connection_guide("quenvar-bridge", "http://127.0.0.1:48217", "TOKEN");
  std::vector<std::string> lines;
  std::istringstream in(guide);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_TRUE(guide.ends_with("stop.\n\n")) << "the last row is an empty line";
  EXPECT_EQ(lines[0], "quenvar-bridge proxy listening on http://127.0.0.1:48217");
  EXPECT_EQ(lines[4], "  export ANTHROPIC_BASE_URL=http://127.0.0.1:48217");
  EXPECT_EQ(lines[5], "  export ANTHROPIC_AUTH_TOKEN=TOKEN");
  EXPECT_EQ(lines[7], "An OpenAI-compatible client reads the same wire at http://127.0.0.1:48217/v1.");
  EXPECT_EQ(lines[11], "  quenvar-bridge install --host opencode-cli");
  EXPECT_EQ(lines[15], R"({"veltranquist": {"type": "api", "key": "<token above>"}}:)");
  EXPECT_EQ(lines[18], R"(  "options": {"baseURL": "http://127.0.0.1:48217/v1"}}}})");
  EXPECT_EQ(lines[22], "background. Press Ctrl-C to stop.");
  EXPECT_EQ(lines[23], "");
}

}  // namespace
