#pragma once
// The apply side's error as far as a sync run needs it: which case it is and its
// text. Stands in until the host writer framework brings its full set.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::sync {

class ApplyError : public NamedCases<ApplyError> {
 public:
  // The gateway no longer serves a plugin at the manifest's digest; the run
  // answers it with one fresh attempt.
  struct StaleManifest {
    std::string plugin_id;
  };
  struct Superseded {
    std::string started_for;
    std::string current;
  };
  struct Io {
    std::string context;  // the operation, usually with its path
    std::string source;   // the I/O error's text
  };
  // A step of this build that has no case of its own yet.
  struct Other {
    std::string text;
  };
  using Cause = std::variant<StaleManifest, Superseded, Io, Other>;

  template <class Case>
    requires std::is_constructible_v<Cause, Case&&>
  ApplyError(Case&& c) : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // Io: the I/O error's text.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ApplyError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::sync
