#pragma once
// `install`: its options, checked before anything is installed.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/cli/flags.hpp>
#include <veltranquist_bridge/install/install.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::cli::install {

struct HostSelectionError {
  enum class Kind { HostsNotAll, Both, UnknownHost };
  Kind kind;
  std::string detail;  // UnknownHost: the selection error's text
  std::string message() const;
};
// From `--hosts all` or `--host <id>` (ids in their order, each once);
// nullopt: no enrolment asked for.
[[nodiscard]] std::expected<std::optional<integration::enrol::Selection>, HostSelectionError> host_selection(
    const Flags& flags);

// Comma-separated, trimmed, empties dropped, "loopback" (any case) is
// 127.0.0.1; an empty result is refused.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_egress_allow_list(std::string_view text);

struct InstallOptions {
  veltranquist_bridge::install::InstallOptions install;
  std::optional<integration::enrol::Selection> hosts;
};

struct InstallArgError {
  struct UnknownOs {
    std::string flag;
    std::string value;
  };
  struct InvalidGateway {
    std::string reason;
  };
  struct InvalidEgressList {
    std::string reason;
  };
  std::variant<UnknownOs, InvalidGateway, InvalidEgressList, HostSelectionError> cause;
  std::string message() const;
};

// The options in the order they are checked; the first refusal wins.
[[nodiscard]] std::expected<InstallOptions, InstallArgError> install_options(const Flags& flags);

// The model protocols an administrator pinned for the host profiles; none when unset or unreadable.
[[nodiscard]] integration::enrol::run::HostModelProtocols persisted_model_overrides(const BridgeContext& ctx);

}  // namespace veltranquist_bridge::cli::install
