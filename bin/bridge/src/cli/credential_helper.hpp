#pragma once
// `credential-helper`: the credential an agent asks for. Every failure is one
// JSON error object on standard error.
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
