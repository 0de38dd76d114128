#pragma once
// How the drive writes, moves and trashes documents in the Drive folder:
// content lands only after its digest matched and only by an atomic
// replacement, and a document deleted on the gateway goes to the folder's
// trash rather than being erased.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>

namespace veltranquist_bridge::drive::write {

// Content on its way to a document's place: a hidden temporary file at the top
// of the Drive folder, hashed as it is written and flushed as it grows. It is
// removed unless it is installed.
class StagedBlob {
 public:
  [[nodiscard]] static DriveResult<StagedBlob> create(const DriveRoot& root);
  StagedBlob(StagedBlob&&) noexcept;
  StagedBlob& operator=(StagedBlob&&) noexcept;
  ~StagedBlob();

  [[nodiscard]] DriveResult<> append(std::string_view bytes);
  // Flushes the file to disk; `BlobDigest` when the bytes do not hash to `expected`.
  [[nodiscard]] DriveResult<> finish(const ContentHash& expected);
  std::uint64_t size() const { return size_; }

 private:
  friend DriveResult<> install(const DriveRoot& root, StagedBlob& blob, std::string_view gateway_path);
  StagedBlob(fsutil::File root, fsutil::File file, std::string name, std::filesystem::path shown);
  void discard();

  fsutil::File root_;
  fsutil::File file_;
  std::string name_;  // in the root; empty once installed or removed
  std::filesystem::path shown_;
  std::unique_ptr<veltranquist_bridge::hash::Sha256> hasher_;
  std::uint64_t size_ = 0;
  std::uint64_t flushed_ = 0;
  bool finished_ = false;
};

// Removes the staged files at the top of the Drive folder that no process is
// writing any more (left by a crash); the number removed.
std::size_t sweep_abandoned_downloads(const DriveRoot& root);

// `content` staged when it hashes to `expected`; `BlobDigest` (and nothing
// written) when it does not.
[[nodiscard]] DriveResult<StagedBlob> stage(const DriveRoot& root, std::string_view content,
                                            const ContentHash& expected);

// Moves a finished blob to the document's place by one rename, creating
// missing folders; a file there is replaced whole or not at all. Nothing on
// the way may be a link, and the place must hold a regular file or nothing.
[[nodiscard]] DriveResult<> install(const DriveRoot& root, StagedBlob& blob, std::string_view gateway_path);

// `stage`, then `install`.
[[nodiscard]] DriveResult<> write_verified(const DriveRoot& root, std::string_view gateway_path,
                                           std::string_view content, const ContentHash& expected);

// One rename from one gateway path to another, after creating the
// destination's missing folders.
[[nodiscard]] DriveResult<> move_file(const DriveRoot& root, std::string_view from, std::string_view to);

// Moves the document's file to ".trash/{stamp}/{gateway path}"; none when
// there was no local file (anything but a regular file there is left alone).
// The folders that this leaves empty are removed.
[[nodiscard]] DriveResult<std::optional<std::filesystem::path>> move_to_trash(const DriveRoot& root,
                                                                              std::string_view gateway_path);

// Removes the folders of `gateway_path` that are empty now, deepest first,
// up to the first one that still holds something (never the Drive folder):
// after the document's file went, so that a folder the gateway no longer has
// does not stand in the way of a document of its name.
void remove_emptied_folders(const DriveRoot& root, std::string_view gateway_path);

// The gateway path of the n-th conflict copy (n from 1): notes/plan.md with
// the label studio-mac gives notes/plan (conflict from studio-mac).md, then
// notes/plan (conflict from studio-mac) 2.md. A stem that would make the name
// longer than a file name may be is shortened to fit.
std::string conflict_sibling_name(std::string_view gateway_path, std::string_view device_label, std::uint64_t n);

// The first conflict copy name where nothing is yet.
[[nodiscard]] DriveResult<std::string> free_conflict_sibling(const DriveRoot& root, std::string_view gateway_path,
                                                             std::string_view device_label);

// The state entry of a file that now holds the revision, with the file's
// time and size as they are now.
[[nodiscard]] DriveResult<DriveEntryState> synced_entry(const std::filesystem::path& path,
                                                        const DocumentId& document_id,
                                                        const DocumentRevisionId& revision_id,
                                                        const ContentHash& sha256);

// Whether a regular file is at the gateway path; `PathRefused` for a link on
// the way, or for anything else there.
[[nodiscard]] DriveResult<bool> file_exists(const DriveRoot& root, std::string_view gateway_path);

}  // namespace veltranquist_bridge::drive::write
