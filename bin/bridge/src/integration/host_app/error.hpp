#pragma once
// The error of every host-application operation: probing, profile generation,
// installation, removal, opening and quitting an agent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/host_sync/error_values.hpp>
#include <veltranquist_bridge/named_cases.hpp>

// Named only: the desired profile's error holds the facts' error shared.
namespace veltranquist_bridge::install::profile_inputs {
class ProfileFactsError;
}

namespace veltranquist_bridge::integration::host_app::error {

using host_sync::ForeignShape;
using host_sync::error::CarriedError;

class HostAppError : public NamedCases<HostAppError> {
 public:
  struct Declined {};
  struct NeedsPrompt {
    std::string_view reason;  // shown as is
  };
  struct Elevation {
    CarriedError failure;  // the elevation failure's text and cause
  };
  struct OpenUnsupported {};
  struct Policy {
    CarriedError error;  // the managed-policy error's text and cause
  };
  struct Io {
    fsutil::IoError error;
  };
  using Cause = std::variant<Declined, NeedsPrompt, ForeignShape, Elevation, OpenUnsupported, Policy, Io>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> HostAppError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)
  // Compiled once, in error.cpp: every result that carries the error built
  // the seven cases' copies, moves and destruction.
  HostAppError(const HostAppError&);
  HostAppError(HostAppError&&) noexcept;
  HostAppError& operator=(const HostAppError&);
  HostAppError& operator=(HostAppError&&) noexcept;
  ~HostAppError();

  std::string message() const;
  // The wrapped error's own cause, for Elevation, Policy and Io.
  std::optional<std::string> source_message() const;
  // True exactly for `Io` of kind "permission denied".
  bool is_permission_denied() const;

 private:
  friend class NamedCases<HostAppError>;
  Cause cause_;
};

// Why the desired profile of a host could not be computed. Both cases share
// their error, so one failure reaches every host's snapshot.
class DesiredError : public NamedCases<DesiredError> {
 public:
  struct Facts {
    std::shared_ptr<const install::profile_inputs::ProfileFactsError> error;
  };
  struct Host {
    std::shared_ptr<const HostAppError> error;
  };
  using Cause = std::variant<Facts, Host>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> DesiredError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // The wrapped error's text.
  std::string message() const;

 private:
  friend class NamedCases<DesiredError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::integration::host_app::error

namespace veltranquist_bridge::integration::host_app {
using error::DesiredError;
using error::HostAppError;
}  // namespace veltranquist_bridge::integration::host_app
