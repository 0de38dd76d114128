#pragma once
// Argument readers over a raw argument vector. They look only past the command
// word (argv[2] onwards) and match flag names exactly; "--flag=value" is not
// split. Command bodies read the checked `Flags` instead (cli/flags.hpp).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::cli::args {

// The argument after the first `flag` that has one.
std::optional<std::string> parse_opt_flag(std::span<const std::string> argv, std::string_view flag);

// Every value given after `flag`, split at "," and trimmed; blanks and repeats
// are dropped, first-seen order is kept.
std::vector<std::string> parse_multi_flag(std::span<const std::string> argv, std::string_view flag);

bool has_flag(std::span<const std::string> argv, std::string_view flag);

// `text` split at ",", each piece trimmed; blanks and pieces already in `out`
// are dropped.
void append_list_items(std::string_view text, std::vector<std::string>& out);

}  // namespace veltranquist_bridge::cli::args
