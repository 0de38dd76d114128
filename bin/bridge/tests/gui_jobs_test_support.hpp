#pragma once
// What the desktop's jobs left in the settings web view, read back as JSON,
// and a bounded wait for the event a background job posts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "gui_app_test_support.hpp"

namespace veltranquist_bridge::gui_test {

// The arguments of one `window.__bridge.emit(...)` or `.reply(...)` script as
// a JSON array; none for any other script.
inline std::optional<boost::json::array> script_args(const std::string& script, std::string_view call) {
  const std::string open = "window.__bridge." + std::string(call) + "(";
  const auto at = script.rfind(open);
  if (at == std::string::npos || !script.ends_with(");")) return std::nullopt;
  const auto inner = script.substr(at + open.size(), script.size() - at - open.size() - 2);
  boost::system::error_code ec;
  auto parsed = boost::json::parse("[" + inner + "]", ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  return parsed.as_array();
}

// Every payload pushed on the channel, oldest first.
inline std::vector<boost::json::value> pushes(const std::vector<std::string>& scripts, std::string_view channel) {
  std::vector<boost::json::value> out;
  for (const auto& s : scripts) {
    auto args = script_args(s, "emit");
    if (args && args->size() == 2 && (*args)[0].is_string() && (*args)[0].as_string() == channel)
      out.push_back((*args)[1]);
  }
  return out;
}

// The reply payloads ({"ok", "value"|"error"}) sent to a request id, oldest first.
inline std::vector<boost::json::value> replies_to(const std::vector<std::string>& scripts, std::uint64_t id) {
  std::vector<boost::json::value> out;
  for (const auto& s : scripts) {
    auto args = script_args(s, "reply");
    if (args && args->size() == 3 && (*args)[1].to_number<std::uint64_t>() == id) out.push_back((*args)[2]);
  }
  return out;
}

// Waits (bounded, so a lost event fails instead of hanging) for the first
// posted event of that kind; events of other kinds are dropped.
inline std::optional<UiEvent> wait_for_event(AppFixture& f, std::string_view kind,
                                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& e : f.posted()) {
      if (e.kind() == kind) return std::move(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::gui_test
