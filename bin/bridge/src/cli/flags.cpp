#include <veltranquist_bridge/cli/flags.hpp>

#include <algorithm>

namespace veltranquist_bridge::cli {

std::string UsageError::message() const {
  switch (kind) {
    case Kind::UnknownFlag: return "unknown flag `" + arg + "`";
    case Kind::MissingValue: return "`" + arg + "` needs a value";
    case Kind::ValueIsFlag: return "`" + arg + "` needs a value but was followed by the flag `" + next + "`";
    case Kind::UnexpectedArgument: return "unexpected argument `" + arg + "`";
  }
  return {};
}

std::optional<FlagSpec> command_flags(std::string_view w) {
  auto is = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  if (is({"run", "proxy", "feedback-status", "logout", "clean", "status", "whoami", "validate", "comms-drain",
          "diagnostics", "doctor", "gui"}))
    return FlagSpec{};
  if (w == "device-enroll") return FlagSpec{{}, {"--token-file"}, 0, false};
  if (w == "login") return FlagSpec{{"--stdin", "--no-browser", "--no-reapply"}, {"--gateway", "--device-name", "--code"}, 1, false};
  if (w == "install")
    return FlagSpec{{"--apply", "--apply-mobileconfig", "--apply-schedule"},
                    {"--gateway", "--pubkey", "--egress-allowed-hosts", "--host", "--hosts", "--print-mdm",
                     "--emit-schedule-template"},
                    0,
                    false};
  if (w == "__install-claude-policy") return FlagSpec{{}, {}, 2, false};
  if (w == "sync")
    return FlagSpec{{"--watch", "--fresh", "--allow-unsigned", "--force-replay", "--allow-tofu"}, {"--interval"}, 0, false};
  if (w == "update") return FlagSpec{{"--check", "--yes", "-y"}, {}, 0, false};
  if (is({"__apply-policy-task", "oauth-client", "drive"})) return FlagSpec{{}, {}, 1, false};
  if (w == "uninstall") return FlagSpec{{"--purge"}, {"--host"}, 0, false};
  if (w == "credential-helper") return FlagSpec{{}, {"--host"}, 0, true};
  if (w == "dev-web") return FlagSpec{{}, {"--port", "--web-root"}, 0, false};
  return std::nullopt;
}

std::expected<void, UsageError> check_flags(std::span<const std::string> args, const FlagSpec& spec) {
  auto has = [](const std::vector<std::string_view>& v, std::string_view a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  unsigned positionals = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (has(spec.switches, a)) continue;
    if (has(spec.value_flags, a)) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{UsageError::Kind::MissingValue, a, {}});
      if (args[i + 1].starts_with("--"))
        return std::unexpected(UsageError{UsageError::Kind::ValueIsFlag, a, args[i + 1]});
      ++i;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (++positionals > spec.positionals)
        return std::unexpected(UsageError{UsageError::Kind::UnexpectedArgument, a, {}});
      continue;
    }
    if (spec.equals_form) {
      auto eq = a.find('=');
      if (eq != std::string::npos && eq + 1 < a.size() && has(spec.value_flags, std::string_view(a).substr(0, eq)))
        continue;
    }
    return std::unexpected(UsageError{UsageError::Kind::UnknownFlag, a, {}});
  }
  return {};
}

}  // namespace veltranquist_bridge::cli
