#pragma once
#include <cstddef>
#include <string>

namespace veltranquist_json {

// A reading failure: the message, and where in the text it was detected
// (line 0 when the value did not come from text).
struct Error {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{text} at line {line} column {column}", or the text alone without a position.
  std::string message() const;
};

}  // namespace veltranquist_json
