#pragma once
// What the handler tests read back from the desktop on fakes: the replies and
// pushes the page received, and the events that background jobs post.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "gui_app_test_support.hpp"

namespace veltranquist_bridge::gui_test {

inline constexpr std::string_view kReplyPrefix = "window.__bridge && window.__bridge.reply && window.__bridge.reply(";
inline constexpr std::string_view kEmitPrefix = "window.__bridge && window.__bridge.emit && window.__bridge.emit(";

inline bool is_reply(const std::string& script) { return script.starts_with(kReplyPrefix); }

// The payload of a reply or push script.
inline boost::json::value script_payload(const std::string& script) {
  const bool reply = is_reply(script);
  EXPECT_TRUE(reply || script.starts_with(kEmitPrefix)) << script;
  auto args = script.substr((reply ? kReplyPrefix : kEmitPrefix).size());
  args = args.substr(0, args.size() - 2);
  std::size_t at = args.find(", ");
  if (reply) at = args.find(", ", at + 2);
  return boost::json::parse(args.substr(at + 2));
}

inline std::string script_channel(const std::string& script) {
  const auto args = script.substr(kEmitPrefix.size());
  return std::string(boost::json::parse(args.substr(0, args.find(", "))).as_string());
}

struct HandlerFixture : AppFixture {
  // The replies delivered to the page, in order.
  std::vector<boost::json::value> replies() {
    std::vector<boost::json::value> out;
    if (loop.fake_windows.webviews.empty()) return out;
    for (const auto& s : scripts())
      if (is_reply(s)) out.push_back(script_payload(s));
    return out;
  }
  // The payloads pushed on `channel`, in order.
  std::vector<boost::json::value> pushes(std::string_view channel) {
    std::vector<boost::json::value> out;
    if (loop.fake_windows.webviews.empty()) return out;
    for (const auto& s : scripts())
      if (!is_reply(s) && script_channel(s) == channel) out.push_back(script_payload(s));
    return out;
  }

  // Takes posted events until one of type T arrives from a background job;
  // the others are dropped. Fails the test after a minute.
  template <class T>
  std::optional<T> await_posted() {
    for (int i = 0; i < 6000; ++i) {
      for (auto& e : posted())
        if (auto* hit = e.as<T>()) return std::move(*hit);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no such event was posted";
    return std::nullopt;
  }
};

}  // namespace veltranquist_bridge::gui_test
