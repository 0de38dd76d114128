#pragma once
// The one error of the managed-settings module: Claude Code's settings files,
// their records and the privileged changes behind them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install::mdm {

class MdmError : public NamedCases<MdmError> {
 public:
  struct HelperMode {
    std::filesystem::path path;
  };
  struct ForcedLoginConflict {
    std::string keys;
  };
  struct Io {
    std::string_view action;
    std::filesystem::path path;
    fsutil::IoError source;
  };
  struct Resolve {
    std::string_view what;
  };
  struct Json {
    std::filesystem::path path;
    std::string source;  // the parser's text
  };
  struct EnvNotObject {
    std::filesystem::path path;
  };
  struct Elevation {
    elevation::ElevationError error;
  };
  using Cause = std::variant<HelperMode, ForcedLoginConflict, Io, Resolve, Json, EnvNotObject, Elevation>;

  template <class Case>
    requires std::is_constructible_v<Cause, Case&&>
  MdmError(Case&& c) : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "{}: expected mode 0700", "forced login method conflicts with the managed
  // settings: {}", "{action} {path}: {cause}", "cannot resolve {}",
  // "{} is not valid JSON: {}", "{}: "env" is present but is not an object",
  // and the elevation error's own text.
  std::string message() const;
  // The wrapped error's text (Io, Json, Elevation).
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<MdmError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::install::mdm
