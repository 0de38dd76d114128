#pragma once
// Why the signed-in bridge profile could not be fetched; kept apart from the
// fetch so that the errors which wrap it stay free of the runtime's declarations.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::auth::profile {

class ProfileFetchError : public NamedCases<ProfileFetchError> {
 public:
  struct Gateway {
    gateway::GatewayError error;
  };
  struct Credential {
    ChainError error;
  };
  struct Cache {
    fsutil::IoError error;
  };
  using Cause = std::variant<Gateway, Credential, Cache>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProfileFetchError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // The gateway error's text; "sign in to fetch the bridge profile: {}";
  // "credential cache: {}".
  std::string message() const;

 private:
  friend class NamedCases<ProfileFetchError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::auth::profile
