#pragma once
// Flag specifications and the one walk over an argument vector that checks it
// against a specification and reads it into `Flags`, before anything else is
// built. Command bodies read their typed options from `Flags`.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltranquist_bridge::cli {

// The lists refer to the static command table's arrays: copy specs out of the
// table, never build one on the fly.
struct FlagSpec {
  std::initializer_list<std::string_view> switches;
  std::initializer_list<std::string_view> value_flags;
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

// The arguments after the command word, as a checked walk read them.
class Flags {
 public:
  bool has(std::string_view switch_name) const;
  // The value of the first occurrence.
  std::optional<std::string> value(std::string_view flag) const;
  // Every occurrence's value split at ",", trimmed, blanks and repeats dropped,
  // first-seen order kept.
  std::vector<std::string> list(std::string_view flag) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend std::expected<Flags, UsageError> check_flags(std::span<const std::string>, const FlagSpec&);
  std::vector<std::string_view> switches_;
  std::vector<std::pair<std::string_view, std::string>> values_;  // flag, value; in argument order
  std::vector<std::string> positionals_;
};

// The spec of a known command word; nullopt for a missing or unknown word, and
// for the words whose arguments go unchecked (version, help).
std::optional<FlagSpec> command_flags(std::string_view word);

// Walks the arguments from the third element on.
[[nodiscard]] std::expected<Flags, UsageError> check_flags(std::span<const std::string> args, const FlagSpec& spec);

}  // namespace veltranquist_bridge::cli
