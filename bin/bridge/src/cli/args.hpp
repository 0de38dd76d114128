#pragma once
// Argument readers for command bodies. They look only past the command word
// (argv[2] onwards) and match flag names exactly; "--flag=value" is not split.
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

}  // namespace veltranquist_bridge::cli::args
