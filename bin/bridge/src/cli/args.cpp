/*
 * Looks up flags in a raw argument vector by exact text, without knowing which words are flags and
 * which are values.
 */
#include <veltranquist_bridge/cli/args.hpp>

#include <algorithm>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::cli::args {

namespace {
constexpr std::size_t kFirstArgument = 2;  // after the program and the command word
}  // namespace

// Given " a,,b,a" and an empty out, this appends "a" and "b". Repeats are checked against out
// itself, so several calls can share one list.
void append_list_items(std::string_view rest, std::vector<std::string>& out) {
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = veltranquist_identifiers::ascii::trim(rest.substr(0, comma));
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string> parse_opt_flag(std::span<const std::string> argv, std::string_view flag) {
  // Stopping one short of the end keeps argv[i + 1] in range; a flag in last place counts as
  // absent.
  for (std::size_t i = kFirstArgument; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return std::nullopt;
}

std::vector<std::string> parse_multi_flag(std::span<const std::string> argv, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = kFirstArgument; i + 1 < argv.size(); ++i) {
    // The increment steps over the value, so a value equal to the flag's own text is not read as
    // another flag.
    if (argv[i] == flag) append_list_items(argv[++i], out);
  }
  return out;
}

bool has_flag(std::span<const std::string> argv, std::string_view flag) {
  // The size test must come first, because begin() + 2 would lie past the end of a shorter vector.
  return argv.size() > kFirstArgument &&
         std::any_of(argv.begin() + kFirstArgument, argv.end(), [&](const std::string& a) { return a == flag; });
}

}  // namespace veltranquist_bridge::cli::args
