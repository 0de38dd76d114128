#pragma once
// The model catalogue of the signed-in bridge profile, as the desktop keeps it
// for one gateway between probes, and why a probe could not fetch it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::gateway::catalog {

using veltranquist_models::bridge::profile::ProviderHealth;

class CatalogFetchError : public NamedCases<CatalogFetchError> {
 public:
  struct Fetch {
    std::shared_ptr<const GatewayError> error;
  };
  struct Unreachable {
    std::string reason;
  };
  struct NotProbed {};
  struct SignedOut {
    std::string reason;
  };
  using Cause = std::variant<Fetch, Unreachable, NotProbed, SignedOut>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> CatalogFetchError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // The gateway error's text, the reason, or "gateway not probed".
  std::string message() const;

 private:
  friend class NamedCases<CatalogFetchError>;
  Cause cause_;
};

using CatalogFetch = std::expected<std::vector<ProviderHealth>, CatalogFetchError>;

class InferenceCatalog {
 public:
  // The last failure since the catalogue was fetched: its text and when the
  // failures began.
  struct FetchFailure {
    std::string error;
    std::uint64_t since_unix = 0;
    friend bool operator==(const FetchFailure&, const FetchFailure&) = default;
  };

  // A success replaces the catalogue; a failure keeps a catalogue held for the
  // same gateway (noting the failure), and otherwise leaves the catalogue empty.
  void apply(std::string_view gateway, std::uint64_t at_unix, const CatalogFetch& result);

  const std::optional<std::string>& gateway() const { return gateway_; }
  const std::vector<ProviderHealth>& providers() const { return providers_; }
  const std::optional<std::uint64_t>& fetched_at_unix() const { return fetched_at_unix_; }
  const std::optional<FetchFailure>& fetch_error() const { return fetch_error_; }

  friend bool operator==(const InferenceCatalog&, const InferenceCatalog&) = default;

 private:
  std::optional<std::string> gateway_;
  std::vector<ProviderHealth> providers_;
  std::optional<std::uint64_t> fetched_at_unix_;
  std::optional<FetchFailure> fetch_error_;
};

}  // namespace veltranquist_bridge::gateway::catalog
