// The desktop error's cases: the ones held on the heap read, compare and word
// themselves as the inline ones do, and a copy shares its case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/install/error.hpp>

namespace vb = veltranquist_bridge;

namespace {

using vb::gui::GuiError;
using SetupError = vb::auth::setup::SetupError;

// The refusals are tried with one other case held on the heap (Auth) and one stored inline (Io),
// since a mix-up could happen within either group.
TEST(GuiError, AHeldCaseIsItsOwnCaseAndNoOther) {
  const vb::sync::SyncError sync = vb::sync::error::PathUnresolvable{};
  const GuiError error = GuiError::Sync{sync};
  EXPECT_TRUE(error.is<GuiError::Sync>());
  EXPECT_FALSE(error.is<GuiError::Auth>());
  EXPECT_FALSE(error.is<GuiError::Io>());
  ASSERT_NE(error.as<GuiError::Sync>(), nullptr);
  EXPECT_EQ(error.as<GuiError::Sync>()->error.message(), sync.message());
  EXPECT_EQ(error.as<GuiError::Auth>(), nullptr);
  EXPECT_EQ(error.as<GuiError::Io>(), nullptr);
  // The full message puts the name of the area in front, while source_message gives the inner
  // error's text without it.
  EXPECT_EQ(error.message(), "sync: " + sync.message());
  EXPECT_EQ(error.source_message(), sync.message());
}

TEST(GuiError, AnInlineCaseIsNotMistakenForAHeldOne) {
  const GuiError error{GuiError::Io{vb::fsutil::IoError::other("disk full")}};
  EXPECT_TRUE(error.is<GuiError::Io>());
  EXPECT_FALSE(error.is<GuiError::Sync>());
  // Asking for a held case while an inline one is stored must give null, not a pointer to
  // something else.
  EXPECT_EQ(error.as<GuiError::Sync>(), nullptr);
  ASSERT_NE(error.as<GuiError::Io>(), nullptr);
  EXPECT_EQ(error.message(), "io: " + vb::fsutil::IoError::other("disk full").message());
}

TEST(GuiError, ACopySharesTheHeldCase) {
  const GuiError error = GuiError::Sync{vb::sync::error::PathUnresolvable{}};
  const GuiError copy = error;  // NOLINT(performance-unnecessary-copy-initialization)
  // Pointers are compared, not contents: equal addresses show that both errors refer to one
  // object. A change made through one of them would therefore show in the other.
  EXPECT_EQ(copy.as<GuiError::Sync>(), error.as<GuiError::Sync>());
}

TEST(GuiError, ACancelledSetUpInsideTheHeldAuthCaseIsACancellation) {
  // is_cancelled has to look inside the Auth case. The EmptyGateway line shows that being an Auth
  // error is not enough, and the last line covers the error's own Cancelled case.
  EXPECT_TRUE(GuiError(GuiError::Auth{SetupError::Cancelled{}}).is_cancelled());
  EXPECT_FALSE(GuiError(GuiError::Auth{SetupError::EmptyGateway{}}).is_cancelled());
  EXPECT_TRUE(GuiError(GuiError::Cancelled{}).is_cancelled());
}

TEST(GuiError, AnInstallErrorBecomesTheInstallCase) {
  const vb::install::InstallError install = vb::install::InstallError::MobileconfigUnsupported{};
  // This compiles only while the conversion from an install error is implicit; the checks below
  // then show which case it picks.
  const GuiError error = install;
  ASSERT_TRUE(error.is<GuiError::Install>());
  EXPECT_EQ(error.message(), "install: " + install.message());
}

}  // namespace
