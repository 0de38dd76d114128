#pragma once
// `credential-helper`: the credential an agent asks for: the gateway
// credential for Claude Desktop, a host-scoped proxy token for every other
// agent. Failures are one JSON error object on standard error (an unreadable
// configuration only goes to the log).
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/cli/flags.hpp>

namespace veltranquist_bridge::cli::credential_helper {

// `--host`, as the next argument or after "=" in the same one; the first wins.
std::optional<std::string> parse_host(const Flags& flags);

// {"error":"..."} for `message`.
std::string error_json(std::string_view message);

}  // namespace veltranquist_bridge::cli::credential_helper
