#pragma once
// How the drive writes, moves and trashes documents in the Drive folder:
// content lands only after its digest matched and only by an atomic
// replacement, and a document deleted on the gateway goes to the folder's
// trash rather than being erased.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>

namespace veltranquist_bridge::drive::write {

// Replaces `path` (from DriveRoot::file) with `content` when it hashes to
// `expected`, creating missing folders; an existing file is replaced whole or not at all.
[[nodiscard]] DriveResult<> write_verified(const std::filesystem::path& path, std::string_view content,
                                           const ContentHash& expected);

// One rename, after creating the destination's missing folders.
[[nodiscard]] DriveResult<> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the document's file to ".trash/{stamp}/{gateway path}"; none when
// there was no local file.
[[nodiscard]] DriveResult<std::optional<std::filesystem::path>> move_to_trash(const DriveRoot& root,
                                                                            std::string_view gateway_path);

// The gateway path of the n-th conflict copy (n from 1): notes/plan.md with
// the label studio-mac gives notes/plan (conflict from studio-mac).md, then
// notes/plan (conflict from studio-mac) 2.md.
std::string conflict_sibling_name(std::string_view gateway_path, std::string_view device_label, std::uint64_t n);

// The first conflict copy name whose local file does not exist yet.
[[nodiscard]] DriveResult<std::string> free_conflict_sibling(const DriveRoot& root, std::string_view gateway_path,
                                                             std::string_view device_label);

// The state entry of a file that now holds the revision, with the file's
// time and size as they are now.
[[nodiscard]] DriveResult<DriveEntryState> synced_entry(const std::filesystem::path& path, const DocumentId& document_id,
                                                        const DocumentRevisionId& revision_id, const ContentHash& sha256);

// Whether anything is at `path` (a symbolic link counts by its target).
bool exists(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::drive::write
