#pragma once
// Reading what the per-agent handling sent to the page: replies by request
// id, pushes by channel, and the per-agent events it posted.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gui_app_test_support.hpp"

namespace veltranquist_bridge::gui_test {

inline constexpr std::string_view kReplyPrefix = "window.__bridge && window.__bridge.reply && window.__bridge.reply(";
inline constexpr std::string_view kEmitPrefix = "window.__bridge && window.__bridge.emit && window.__bridge.emit(";

// A JSON answer of the test gateway.
inline vq_test_gateway::Reply json_reply(unsigned status, std::string body) {
  return vq_test_gateway::Reply::text(status, std::move(body), "application/json");
}

// The reply to request `id` (the payload {"ok", "value" | "error"}), if sent.
inline std::optional<boost::json::value> reply_to(AppFixture& f, std::uint64_t id) {
  for (const auto& script : f.scripts()) {
    if (!script.starts_with(kReplyPrefix)) continue;
    auto args = script.substr(kReplyPrefix.size());
    args = args.substr(0, args.size() - 2);
    const auto first = args.find(", ");
    const auto second = args.find(", ", first + 2);
    if (std::stoull(args.substr(first + 2, second - first - 2)) != id) continue;
    return boost::json::parse(args.substr(second + 2));
  }
  return std::nullopt;
}

// Every payload pushed on `channel`, oldest first.
inline std::vector<boost::json::value> pushes(AppFixture& f, std::string_view channel) {
  std::vector<boost::json::value> out;
  for (const auto& script : f.scripts()) {
    if (!script.starts_with(kEmitPrefix)) continue;
    auto args = script.substr(kEmitPrefix.size());
    args = args.substr(0, args.size() - 2);
    const auto at = args.find(", ");
    if (boost::json::parse(args.substr(0, at)).as_string() != channel) continue;
    out.push_back(boost::json::parse(args.substr(at + 2)));
  }
  return out;
}

// The per-agent events among those posted since the last call; the others are dropped.
inline std::vector<gui::hosts::HostUiEvent> posted_host_events(AppFixture& f) {
  std::vector<gui::hosts::HostUiEvent> out;
  for (auto& e : f.posted()) {
    if (auto* host = std::get_if<UiEvent::Host>(&e.value)) out.push_back(std::move(host->event));
  }
  return out;
}

// Posted events until `done` holds for one of them, for a job running on the
// runtime; the events seen, oldest first.
template <class Done>
std::vector<UiEvent> wait_posted(AppFixture& f, Done done) {
  std::vector<UiEvent> seen;
  for (int i = 0; i < 1000; ++i) {
    for (auto& e : f.posted()) seen.push_back(std::move(e));
    for (const auto& e : seen) {
      if (done(e)) return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the awaited event was not posted";
  return seen;
}

// Posted events until `count` of them satisfy `wanted`; the events seen, oldest first.
template <class Wanted>
std::vector<UiEvent> wait_posted_count(AppFixture& f, Wanted wanted, std::size_t count) {
  std::vector<UiEvent> seen;
  std::size_t hits = 0;
  for (int i = 0; i < 1000 && hits < count; ++i) {
    for (auto& e : f.posted()) {
      hits += wanted(e) ? 1 : 0;
      seen.push_back(std::move(e));
    }
    if (hits < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hits, count) << "the awaited events were not all posted";
  return seen;
}

}  // namespace veltranquist_bridge::gui_test
