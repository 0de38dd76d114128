/*
 * Reads an argument vector into a Flags in one left-to-right pass, or stops at the first
 * UsageError. command_flags takes the spec from the command table, check_flags fills the three
 * private vectors by it, and has, value and list then search them linearly. Stored switch and flag
 * names are views of the spec's text, so they depend on the table's arrays staying alive; values
 * and positionals are owned copies.
 */
#include <veltranquist_bridge/cli/flags.hpp>

#include <algorithm>

#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>

namespace veltranquist_bridge::cli {

namespace {

// The spec's own text for `a`, so that Flags never points into the arguments.
std::optional<std::string_view> find(std::initializer_list<std::string_view> names, std::string_view a) {
  auto it = std::find(names.begin(), names.end(), a);
  if (it == names.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::string UsageError::message() const {
  switch (kind) {
    case Kind::UnknownFlag: return "unknown flag `" + arg + "`";
    case Kind::MissingValue: return "`" + arg + "` needs a value";
    case Kind::ValueIsFlag: return "`" + arg + "` needs a value but was followed by the flag `" + next + "`";
    case Kind::UnexpectedArgument: return "unexpected argument `" + arg + "`";
  }
  return {};
}

bool Flags::has(std::string_view switch_name) const {
  return std::find(switches_.begin(), switches_.end(), switch_name) != switches_.end();
}

std::optional<std::string> Flags::value(std::string_view flag) const {
  for (const auto& [name, v] : values_)
    if (name == flag) return v;
  return std::nullopt;
}

std::vector<std::string> Flags::list(std::string_view flag) const {
  std::vector<std::string> out;
  for (const auto& [name, v] : values_)
    if (name == flag) args::append_list_items(v, out);
  return out;
}

std::optional<FlagSpec> command_flags(std::string_view word) {
  const Command* c = find_command(word);
  if (!c || c->unchecked) return std::nullopt;
  return c->flags;
}

std::expected<Flags, UsageError> check_flags(std::span<const std::string> args, const FlagSpec& spec) {
  Flags out;
  // A vector of two or fewer elements skips the loop and gives an empty Flags, not an error.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (auto s = find(spec.switches, a)) {
      out.switches_.push_back(*s);
      continue;
    }
    if (auto f = find(spec.value_flags, a)) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{UsageError::Kind::MissingValue, a, {}});
      // Only a "--" prefix is refused as a value, so "-" or "-5" is accepted.
      if (args[i + 1].starts_with("--"))
        return std::unexpected(UsageError{UsageError::Kind::ValueIsFlag, a, args[i + 1]});
      out.values_.emplace_back(*f, args[++i]);
      continue;
    }
    // An empty argument and a lone "-" count as positionals.
    if (a.size() < 2 || a[0] != '-') {
      if (out.positionals_.size() + 1 > spec.positionals)
        return std::unexpected(UsageError{UsageError::Kind::UnexpectedArgument, a, {}});
      out.positionals_.push_back(a);
      continue;
    }
    if (spec.equals_form) {
      // "--host=" names no value: it is no flag of the table.
      auto eq = a.find('=');
      // The split is at the first "=", so "--host=a=b" gives "a=b". For "--host=", eq is 6 and the
      // size 7, so the test fails and the argument ends as UnknownFlag.
      if (eq != std::string::npos && eq + 1 < a.size()) {
        if (auto f = find(spec.value_flags, std::string_view(a).substr(0, eq))) {
          out.values_.emplace_back(*f, a.substr(eq + 1));
          continue;
        }
      }
    }
    return std::unexpected(UsageError{UsageError::Kind::UnknownFlag, a, {}});
  }
  return out;
}

}  // namespace veltranquist_bridge::cli
