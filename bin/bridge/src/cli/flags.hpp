#pragma once
// The per-command flag table and the check every argument vector passes before
// anything else is built.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::cli {

struct FlagSpec {
  std::vector<std::string_view> switches;
  std::vector<std::string_view> value_flags;
  std::uint8_t positionals = 0;
  bool equals_form = false;
};

struct UsageError {
  enum class Kind { UnknownFlag, MissingValue, ValueIsFlag, UnexpectedArgument };
  Kind kind;
  std::string arg;
  std::string next;  // ValueIsFlag: the flag that followed

  std::string message() const;
};

// The spec of a known command word; nullopt for a missing or unknown word.
std::optional<FlagSpec> command_flags(std::string_view word);

// Walks the arguments from the third element on.
std::expected<void, UsageError> check_flags(std::span<const std::string> args, const FlagSpec& spec);

}  // namespace veltranquist_bridge::cli
