#pragma once
// What a personal provider-key request asks for. The key itself is a secret:
// nothing here writes it out.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_identifiers/gateway_boot.hpp>

namespace veltranquist_models::bridge::profile {
struct ProviderCredentialStatus;
}

namespace veltranquist_bridge::gui::hosts::handlers::personal_keys {

using veltranquist_identifiers::CredentialId;

struct PersonalKeyOp {
  struct List {};
  struct Set {
    CredentialId credential;
    std::string api_key;
    std::optional<std::string> label;
  };
  struct Remove {
    CredentialId credential;
  };
  std::variant<List, Set, Remove> value;

  // "List", "Set { credential: .. }", "Remove { credential: .. }": never the key.
  std::string debug() const;
};

// The page's rows: the gateway's statuses joined with the cached profile's
// providers. Built here, apart from the requests, as it reads the
// configuration and the cached profile.
boost::json::array rows(const std::vector<veltranquist_models::bridge::profile::ProviderCredentialStatus>& statuses);

}  // namespace veltranquist_bridge::gui::hosts::handlers::personal_keys
