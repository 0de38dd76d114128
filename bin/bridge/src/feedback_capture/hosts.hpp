#pragma once
// Where each agent keeps an installed skill, for reading it back.
#include <filesystem>
#include <vector>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::host_sync {
struct ApplyContext;
}

namespace veltranquist_bridge::feedback_capture::hosts {

// The installed folders of the skill for the host; each must hold "SKILL.md".
[[nodiscard]] feedback::FeedbackResult<std::vector<std::filesystem::path>> roots(
    veltranquist_models::bridge::host::HostKind host, const host_sync::ApplyContext& ctx,
    const veltranquist_models::bridge::manifest::entries::SkillEntry& skill);

}  // namespace veltranquist_bridge::feedback_capture::hosts
