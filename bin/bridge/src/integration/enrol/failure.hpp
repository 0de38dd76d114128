#pragma once
// Why a host profile could not be enrolled or re-applied: its inputs could not
// be gathered, the host refused it, or Claude Code's settings could not be
// merged. Shared by the enrolment and re-application reports.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/config/read_error.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/install/profile_inputs/error.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::integration::enrol {

using host_sync::error::CarriedError;
using integration::host_app::HostAppError;

class ProfileInputsError : public NamedCases<ProfileInputsError> {
 public:
  struct Config {
    config::ConfigReadError error;
  };
  struct ForeignProxy {
    std::uint16_t port = 0;
    std::string_view app;  // the brand's product name
    std::string config_dir;
  };
  struct BridgeProfile {
    CarriedError error;  // the profile fetch's
  };
  struct Facts {
    install::profile_inputs::ProfileFactsError error;
  };
  using Cause = std::variant<Config, ForeignProxy, BridgeProfile, Facts>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProfileInputsError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "load config: {}"; "127.0.0.1:{} is served by a different {} install ({}); a
  // profile written now would authenticate against the wrong proxy"; "fetch
  // bridge profile: {}"; the facts error's own text.
  std::string message() const;

 private:
  friend class NamedCases<ProfileInputsError>;
  Cause cause_;
};

class ProfileFailure : public NamedCases<ProfileFailure> {
 public:
  struct Inputs {
    ProfileInputsError error;
  };
  struct Host {
    HostAppError error;
  };
  struct Settings {
    CarriedError error;  // the Claude Code settings merge's
  };
  using Cause = std::variant<Inputs, Host, Settings>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProfileFailure(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // The wrapped error's text.
  std::string message() const;

 private:
  friend class NamedCases<ProfileFailure>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::integration::enrol
