/*
 * Takes an argument vector to an exit code. The command word is looked up first, because the entry
 * found decides whether flags are checked and which kind of context is started; only then does the
 * command's body run with all of it gathered in an Invocation. Flag errors therefore end the
 * launch before any context is started.
 */
#include <veltranquist_bridge/cli/dispatch.hpp>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/usage.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli {

Launch Launch::detect() { return Launch{environment::current()->bundle_identifier.has_value()}; }

ExitStatus not_available(const Invocation& in) {
  stdio::eprint_line(std::string(in.word) + ": not available in this build");
  return ExitStatus::Failure;
}

ExitStatus unknown_command(const Invocation& in) {
  stdio::diag("unknown command: " + std::string(in.word));
  stdio::eprint_str(usage_text());
  return ExitStatus::Usage;
}

namespace {

// args[0] is the program name, so the word is args[1]. The word is a view into args or a literal,
// and args must outlive the call to the body.
ExitStatus launch_command(const std::vector<std::string>& args, Launch launch) {
  // No word: the desktop application from the bundle, the default command otherwise.
  const std::string_view word = args.size() > 1 ? std::string_view(args[1]) : launch.from_bundle ? "gui" : "run";
  const Command* command = find_command(word);

  // Stays empty for an unknown word and for a command marked unchecked, which has to read the raw
  // args instead.
  Flags flags;
  if (command && !command->unchecked) {
    auto checked = check_flags(args, command->flags);
    if (!checked) {
      stdio::diag(std::string(word) + ": " + checked.error().message());
      stdio::eprint_str(usage_text());
      return ExitStatus::Usage;
    }
    flags = std::move(*checked);
  }

  // An unknown word still builds the attach-mode context before it is refused.
  const ContextMode mode = command ? command->context : ContextMode::Attach;
  // Stays null for ContextMode::None; a body registered with that mode must not dereference
  // in.ctx.
  std::shared_ptr<BridgeContext> ctx;
  if (mode != ContextMode::None) {
    auto started = BridgeContext::start(mode == ContextMode::Serve ? ProxyMode::Serve : ProxyMode::Attach);
    if (!started) {
      stdio::diag("runtime init failed: " + started.error().message());
      return ExitStatus::Software;
    }
    ctx = std::move(*started);
  }
  const Invocation in{word, flags, ctx, args};
  return command ? command->body(in) : unknown_command(in);
}

}  // namespace

std::uint8_t run_launch(const std::vector<std::string>& args, Launch launch) {
  return code(launch_command(args, launch));
}

}  // namespace veltranquist_bridge::cli
