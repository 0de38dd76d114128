#pragma once
// The command table's handlers that post an event for the event loop
// (posted.cpp); only these need the UI event.
#include <expected>
#include <utility>

#include <veltranquist_bridge/gui/command/handlers.hpp>
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::command {

void post(const Request& r, UiEvent event);

template <class T>
CommandOutcome posted_with(const Request& r, std::expected<T, BridgeError> read, auto make) {
  if (!read) return fail(std::move(read.error()));
  post(r, make(std::move(*read)));
  return deferred();
}

// Posted for the event loop; most answer later (posted.cpp).
CommandOutcome post_unit(const Request& r, UiEvent event);
CommandOutcome device_action_dismiss(const Request& r);
CommandOutcome update_restart(const Request& r);
CommandOutcome cowork_choose_session(const Request& r);
CommandOutcome gateway_set(const Request& r);
CommandOutcome mcp_auth_probe(const Request& r);
CommandOutcome login(const Request& r);
CommandOutcome session_login(const Request& r);
CommandOutcome cancel(const Request& r);
CommandOutcome host_probe(const Request& r);
CommandOutcome host_profile_generate(const Request& r);
CommandOutcome host_profile_install(const Request& r);
CommandOutcome host_model_filter_set(const Request& r);
CommandOutcome host_enabled_set(const Request& r);
CommandOutcome personal_keys_list(const Request& r);
CommandOutcome personal_keys_set(const Request& r);
CommandOutcome personal_keys_remove(const Request& r);

}  // namespace veltranquist_bridge::gui::command
