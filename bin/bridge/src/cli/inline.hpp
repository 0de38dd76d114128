#pragma once
// The command bodies the dispatcher carries itself: argument handling, the
// answers' formats and exit statuses. Services of subsystems this build does not
// carry yet are reached through the hooks below, whose defaults say so.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli::inline_bodies {

using Args = std::vector<std::string>;

// `install` host selection.
struct HostSelectionError {
  enum class Kind { HostsNotAll, Both, UnknownHost };
  Kind kind;
  std::string detail;  // UnknownHost: the parse error's text
  std::string message() const;
};
// nullopt: no enrolment asked for.
std::expected<std::optional<veltranquist_models::bridge::host::HostSet>, HostSelectionError> host_selection(
    const Args& args);

// Comma-separated, trimmed, empties dropped, "loopback" is 127.0.0.1; an empty
// result is refused.
std::expected<std::vector<std::string>, std::string> parse_egress_allow_list(std::string_view text);

// One doctor check result.
struct CheckResult {
  enum class Level { Ok, Warn, Fail };
  Level level;
  std::string name;
  std::string detail;
};
// "[OK  ] name...(28) detail\n" per check, then the summary line.
std::string render_doctor(const std::vector<CheckResult>& checks);
std::vector<CheckResult> doctor_checks(const BridgeContext& ctx);

std::uint8_t cmd_doctor(const std::shared_ptr<BridgeContext>& ctx, const Args& args);
std::uint8_t cmd_credential_helper(const std::shared_ptr<BridgeContext>& ctx, const Args& args);
std::uint8_t cmd_device_enroll(const std::shared_ptr<BridgeContext>& ctx, const Args& args);
std::uint8_t cmd_feedback_status(const std::shared_ptr<BridgeContext>& ctx, const Args& args);
std::uint8_t cmd_install(const std::shared_ptr<BridgeContext>& ctx, const Args& args);
std::uint8_t cmd_uninstall(const std::shared_ptr<BridgeContext>& ctx, const Args& args);

// `--host` of credential-helper: the next argument or the text after "=".
std::optional<std::string> credential_helper_host(const Args& args);

}  // namespace veltranquist_bridge::cli::inline_bodies
