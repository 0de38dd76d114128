#pragma once
// What a user pastes after signing in on another machine: the bare code, the
// whole command the page showed, or the callback URL, perhaps with terminal
// colour codes around it. Pure text functions.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltranquist_bridge::cli::login::pasted_code {

struct PastedCodeError {
  struct Empty {};
  struct CommandWithoutCode {};
  struct NotApproved {
    std::string error;  // the gateway's error value
  };
  struct UrlWithoutCode {};
  std::variant<Empty, CommandWithoutCode, NotApproved, UrlWithoutCode> cause;

  std::string message() const;
};

// Drops escape sequences and control characters other than white space.
std::string strip_terminal_noise(std::string_view text);
// The code after "--code" or in "--code=..."; the first such word decides.
std::optional<std::string> code_after_flag(std::string_view text);
[[nodiscard]] std::expected<std::string, PastedCodeError> extract_code(std::string_view text);

}  // namespace veltranquist_bridge::cli::login::pasted_code
