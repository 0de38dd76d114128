/*
 * Checks a receipt's counts, paths and duplicates in one pass over each file list, stopping at the
 * first failure.
 */
#include <veltranquist_models/feedback/receipts.hpp>

#include <set>
#include <string_view>
#include <utility>

namespace veltranquist_models::feedback::receipts {

std::expected<void, FeedbackContractError> ConsumerReceiptRequest::validate() const {
  if (generation <= 0) return std::unexpected(FeedbackContractError::Bounds);
  if (files.empty() || files.size() > 4096) return std::unexpected(FeedbackContractError::Bounds);
  // The views borrow from files, which stays unchanged during the call. One path may recur under
  // two revisions, but not twice under one.
  std::set<std::pair<std::string_view, std::string_view>> canonical;
  for (const auto& f : files) {
    if (auto ok = validate_relative_path(f.path); !ok) return ok;
    if (!canonical.emplace(f.revision_id.as_str(), f.path).second)
      return std::unexpected(FeedbackContractError::IncompleteManifest);
  }
  if (runtime_files.size() > 8192) return std::unexpected(FeedbackContractError::Bounds);
  // Runtime files carry no revision, so the path alone must be unique.
  std::set<std::string_view> runtime;
  for (const auto& f : runtime_files) {
    if (auto ok = validate_relative_path(f.path); !ok) return ok;
    if (!runtime.insert(f.path).second) return std::unexpected(FeedbackContractError::IncompleteManifest);
  }
  return {};
}

}  // namespace veltranquist_models::feedback::receipts
