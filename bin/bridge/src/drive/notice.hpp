#pragma once
// What the desktop needs to show a document notice: the catalogue keys of its
// title and body and the body's named arguments.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_bridge/drive/status.hpp>

namespace veltranquist_bridge::drive::notice {

inline constexpr std::string_view kSharedTitle = "drive-shared-title";
inline constexpr std::string_view kSharedBody = "drive-shared-body";
inline constexpr std::string_view kProposalTitle = "drive-proposal-title";
inline constexpr std::string_view kProposalBody = "drive-proposal-body";

struct NoticeText {
  std::string_view title_key;
  std::string_view body_key;
  std::vector<std::pair<std::string, std::string>> args;  // (name, text), in the body's order
  bool operator==(const NoticeText&) const = default;
};

// The document is named by the path of its first open proposal, else of its
// first editor, else by its id; users by their id.
NoticeText notice_text(const DriveStatus& status, const QueuedNotice& notice);

}  // namespace veltranquist_bridge::drive::notice
