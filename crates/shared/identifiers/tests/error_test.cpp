/*
 * Checks how an id validation error turns into text: an empty error names just the type, while an
 * invalid one joins type and detail with a colon.
 */
#include <veltranquist_identifiers/error.hpp>

#include <gtest/gtest.h>

namespace {

using veltranquist_identifiers::IdValidationError;

TEST(IdValidationError, DisplayTexts) {
  struct Case {
    IdValidationError error;
    const char* text;
  };
  // The last case has no detail and still keeps the colon and space.
  const Case cases[] = {
      {IdValidationError::empty("PluginId"), "PluginId cannot be empty"},
      {IdValidationError::invalid("UserId", "must not contain whitespace or control characters"),
       "UserId: must not contain whitespace or control characters"},
      {IdValidationError::invalid("X", ""), "X: "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(IdValidationError::empty("PluginId").kind, IdValidationError::Kind::Empty);
  EXPECT_EQ(IdValidationError::invalid("A", "m").detail, "m");
}

}  // namespace
