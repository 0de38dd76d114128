#pragma once
// What a personal provider-key request asks for. The key itself is a secret:
// nothing here writes it out.
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_identifiers/gateway_boot.hpp>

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

}  // namespace veltranquist_bridge::gui::hosts::handlers::personal_keys
