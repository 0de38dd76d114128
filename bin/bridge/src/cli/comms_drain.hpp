#pragma once
// `comms-drain`: the prompt hook that hands an agent session the messages the
// proxy's comms stream queued in its inbox, once each.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::cli::comms_drain {

struct HookPayload {
  std::optional<std::string> session_id;
};
VQ_JSON_RECORD(HookPayload, opt("session_id", &HookPayload::session_id))

struct InboxLine {
  std::string from;
  std::string preview;
};
VQ_JSON_RECORD(InboxLine, req("from", &InboxLine::from), req("preview", &InboxLine::preview))

// The lines of a drained file that are inbox lines; the others are skipped.
std::vector<InboxLine> drain(std::string_view text);

// The hook answer for these messages; none without any.
std::optional<std::string> answer(const std::vector<InboxLine>& messages);

// The whole command for the hook's standard input text: what it prints (the
// answer and a line feed), or none. Takes the session's inbox file.
std::optional<std::string> drain_for(std::string_view hook_input);

}  // namespace veltranquist_bridge::cli::comms_drain
