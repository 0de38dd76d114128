#pragma once
// The agent lifecycle events a manifest hook fires on, and whether a hook is one
// of the organisation's system hooks or a custom one.
#include <cstdint>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::hooks {

enum class HookEvent : std::uint8_t {
  PreToolUse,
  PostToolUse,
  PostToolUseFailure,
  SessionStart,
  SessionEnd,
  UserPromptSubmit,
  Notification,
  Stop,
  SubagentStart,
  SubagentStop,
};

enum class HookCategory : std::uint8_t { System, Custom };

VQ_JSON_ENUM(HookEvent, P{HookEvent::PreToolUse, "PreToolUse"}, P{HookEvent::PostToolUse, "PostToolUse"},
             P{HookEvent::PostToolUseFailure, "PostToolUseFailure"}, P{HookEvent::SessionStart, "SessionStart"},
             P{HookEvent::SessionEnd, "SessionEnd"}, P{HookEvent::UserPromptSubmit, "UserPromptSubmit"},
             P{HookEvent::Notification, "Notification"}, P{HookEvent::Stop, "Stop"},
             P{HookEvent::SubagentStart, "SubagentStart"}, P{HookEvent::SubagentStop, "SubagentStop"})
VQ_JSON_ENUM(HookCategory, P{HookCategory::System, "system"}, P{HookCategory::Custom, "custom"})

}  // namespace veltranquist_models::hooks
