#pragma once
// The command table: one row per command word with its flags, the context it
// runs on, its lines in the usage text and its body. The dispatcher, the flag
// check and the usage text all read this one table, so a new command is one
// row (cli/table.cpp) and one file with its body.
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <veltranquist_bridge/cli/exit_status.hpp>
#include <veltranquist_bridge/cli/flags.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli {

// Which shared context the body runs on: none at all, attached to a running
// proxy, or serving the proxy itself.
enum class ContextMode { None, Attach, Serve };

// The usage block a command is listed in, in the order the blocks are printed.
enum class UsageBlock { Hidden, CredentialHelper, PluginSync, More };

// One usage line: a command entry (indented two blanks) or an option or note
// under it (four). In the texts "{slug}", "{config}", "{pat}" and "{env:NAME}"
// stand for the brand's command name, configuration file name, the personal
// access token's prefix and environment variable NAME.
struct UsageLine {
  std::string_view name;
  std::string_view text;
  bool option = false;
};

struct Invocation {
  std::string_view word;
  const Flags& flags;
  // Null for ContextMode::None.
  const std::shared_ptr<BridgeContext>& ctx;
  // The whole argument vector (program, word, then the rest), for the words
  // whose arguments go unchecked.
  std::span<const std::string> args = {};
};

using Body = ExitStatus (*)(const Invocation&);

// The lists are initialised in place in the static table, which keeps their
// arrays alive with it.
struct Command {
  std::string_view name;
  std::initializer_list<std::string_view> aliases;
  FlagSpec flags;
  ContextMode context = ContextMode::Attach;
  UsageBlock block = UsageBlock::Hidden;
  std::initializer_list<UsageLine> usage;
  Body body = nullptr;
  // The words that answer at once (version, help) take any arguments.
  bool unchecked = false;
};

// Every row, in usage order.
std::span<const Command> commands();
// The row whose name or alias is `word`.
const Command* find_command(std::string_view word);

// The body of a word this build has no body for yet: "{word}: not available in
// this build", status 1.
ExitStatus not_available(const Invocation& in);
// The end of an unknown word (and of one with flags but no body in any build):
// "unknown command: {word}" and the usage text, status 64.
ExitStatus unknown_command(const Invocation& in);

}  // namespace veltranquist_bridge::cli
