// Host selection texts as this build's brand shapes them: codex-cli is not offered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/integration/enrol.hpp>

namespace enrol = veltranquist_bridge::integration::enrol;
using veltranquist_models::HostKind;

namespace {

// Pins the exact user-facing wording for an id that does not parse and for a kind that parses but
// is refused, so a reworded message or a changed known-id list fails here.
TEST(QuenvarEnrolment, KnownIdsAndTheHostThisBuildDoesNotOffer) {
  const std::string known = "claude-code, claude-desktop, codex, hermes, opencode, opencode-cli";
  EXPECT_EQ(enrol::known(), known);
  const std::vector<std::string> nope{"nope"};
  EXPECT_EQ(enrol::parse_ids(nope).error().message(), "--host nope: unknown host id; known ids: " + known);
  // OpenCode comes first yet the error names only codex-cli: one refused host fails the whole
  // selection.
  auto suppressed = enrol::resolve(enrol::Selection{std::vector{HostKind::OpenCode, HostKind::CodexCli}});
  ASSERT_FALSE(suppressed);
  EXPECT_EQ(suppressed.error().message(), "--host codex-cli: this build does not offer the 'codex-cli' host");
}

}  // namespace
