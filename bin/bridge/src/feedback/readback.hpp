#pragma once
// Writing the installation plan's runtime files into an installed skill folder
// and reading them back against the plan. Nothing is written or read through a
// symbolic link; a receipt only ever reports checks that passed.
#include <filesystem>
#include <string_view>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_models/feedback/receipts.hpp>

namespace veltranquist_bridge::feedback::readback {

using veltranquist_models::feedback::ContentDigest;
using veltranquist_models::feedback::receipts::ConsumerInstallationPlan;
using veltranquist_models::feedback::receipts::ConsumerReceiptRequest;

inline constexpr std::string_view kSidecarFile = ".veltranquist-runtime.json";
inline constexpr std::string_view kSourceFolder = ".veltranquist-source";
inline constexpr std::uintmax_t kMaxSidecarBytes = 1'048'576;
inline constexpr std::uint64_t kMaxPlanContentBytes = 25'165'824;

// The SHA-256 of the bytes as a digest.
ContentDigest digest_of(std::string_view bytes);

// The plan's own bounds: 1 to 8,192 distinct, valid runtime paths, one of them
// "SKILL.md", at most 24 MiB of content, at most 4,096 canonical files.
[[nodiscard]] FeedbackResult<> validate_plan(const ConsumerInstallationPlan& plan);

// The path of a plan file inside `folder`, checked segment by segment: a
// symbolic link on the way (or at the end) is refused.
[[nodiscard]] FeedbackResult<std::filesystem::path> resolve(const std::filesystem::path& folder, std::string_view path);

[[nodiscard]] FeedbackResult<> materialize(const std::filesystem::path& folder, const ConsumerInstallationPlan& plan);
[[nodiscard]] FeedbackResult<ConsumerReceiptRequest> verify(
    const std::filesystem::path& folder, const ConsumerInstallationPlan& plan,
    const veltranquist_identifiers::ConsumerInstallationId& installation_id);

}  // namespace veltranquist_bridge::feedback::readback
