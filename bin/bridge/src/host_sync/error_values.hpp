#pragma once
// The host writers' two plain error values, apart from the errors that wrap
// other modules' errors: the host application's error holds only these.
#include <optional>
#include <string>
#include <string_view>

namespace veltranquist_bridge::host_sync::error {

// An error of another module held by its texts: its display and, when it has
// one, its own cause. Stands for the boxed errors writers pass through.
struct CarriedError {
  std::string text;
  std::optional<std::string> source;

  std::string message() const { return text; }
};

// A value in a host's own file has a type the bridge does not expect, so the
// bridge leaves the file alone rather than overwrite the user's value.
struct ForeignShape {
  std::string path;
  std::string key;
  std::string_view found;     // "an array", "a table", ...
  std::string_view expected;  // "an object", ...

  // "{path}: `{key}` is {found}, expected {expected}; not rewriting a foreign value"
  std::string message() const;
  bool operator==(const ForeignShape&) const = default;
};

}  // namespace veltranquist_bridge::host_sync::error

namespace veltranquist_bridge::host_sync {
using error::ForeignShape;
}  // namespace veltranquist_bridge::host_sync
