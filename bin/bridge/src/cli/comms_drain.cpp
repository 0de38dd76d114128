// `comms-drain`: the answer to an agent's prompt hook. The session's inbox
// file is renamed to a name of this process before it is read, so a message
// the proxy appends meanwhile goes to a new file, and two drains of one
// session never both show a message.
#include <veltranquist_bridge/cli/comms_drain.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/comms/inbox.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::cli::comms_drain {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::cli::comms_drain";
namespace inbox = proxy::comms::inbox;

struct HookOutput {
  std::string hook_event_name;
  std::string additional_context;
};
VQ_JSON_RECORD(HookOutput, req("hookEventName", &HookOutput::hook_event_name),
               req("additionalContext", &HookOutput::additional_context))

struct HookAnswer {
  HookOutput hook_specific_output;
};
VQ_JSON_RECORD(HookAnswer, req("hookSpecificOutput", &HookAnswer::hook_specific_output))

}  // namespace

// A last line without a line feed is still parsed. text is shortened before the parse, so the loop
// moves on even when a line is rejected.
std::vector<InboxLine> drain(std::string_view text) {
  std::vector<InboxLine> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto parsed = veltranquist_json::from_str<InboxLine>(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<std::string> answer(const std::vector<InboxLine>& messages) {
  if (messages.empty()) return std::nullopt;
  std::string context;
  for (const auto& m : messages) {
    // The line feed goes between entries only, so two messages give two lines with none trailing.
    if (!context.empty()) context.push_back('\n');
    context += "[comms] @" + m.from + " \u2014 " + m.preview;
  }
  return veltranquist_json::to_string(HookAnswer{{"UserPromptSubmit", std::move(context)}});
}

std::optional<std::string> drain_for(std::string_view hook_input) {
  if (!sysproc::is_valid_utf8(hook_input)) return std::nullopt;
  auto payload = veltranquist_json::from_str<HookPayload>(hook_input);
  // Without a readable payload and a session id the drain ends here, before any file is touched.
  if (!payload || !payload->session_id) return std::nullopt;
  auto path = inbox::inbox_path(*payload->session_id);
  auto stem = inbox::file_stem(*payload->session_id);
  if (!path || !stem) return std::nullopt;

  // The sweep runs before this process makes its own draining file, so it cannot come across that
  // one. Its failure is logged and the drain goes on.
  if (auto swept = inbox::sweep_draining(); !swept)
    obs::warn(kTarget, "could not restore a stranded comms drain file", {{"error", swept.error().message()}});

  // Staying in the same folder keeps the rename within one directory, and the process id keeps
  // concurrent drains from choosing the same name.
  const auto draining = path->parent_path() / inbox::draining_name(*stem, ::getpid());
  // Failure covers both an absent inbox and a drain that lost the race to another; neither prints
  // anything.
  if (::rename(path->c_str(), draining.c_str()) != 0) return std::nullopt;
  auto text = inbox::read_taken(draining);
  if (!text || !*text) return std::nullopt;
  // Removal comes before the answer is built, so a file whose lines are all skipped is gone too. A
  // failed removal is only logged, and the messages are still shown.
  if (::unlink(draining.c_str()) != 0)
    obs::warn(
        kTarget, "could not clear the drained comms inbox",
        {{"error", "remove " + draining.string() + ": " + std::error_code(errno, std::system_category()).message()}});

  auto printed = answer(drain(**text));
  if (!printed) return std::nullopt;
  return *printed + "\n";
}

// The status is Ok on every path, so a read error or an empty inbox shows only as missing output.
ExitStatus cmd_comms_drain(const Invocation&) {
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return ExitStatus::Ok;
  if (auto out = drain_for(input)) stdio::print_str(*out);
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::comms_drain
