#pragma once
// The drive's client of the gateway's document store: six exchanges, each one
// request with the bearer it is given, no retry, no cache. Failures are
// `DriveError`s that name the exchange by its fixed route text. Async code
// only: this header pulls in the HTTPS client.
#include <string>
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive::client {

namespace wire = veltranquist_models::documents::drive;

inline constexpr std::string_view kManifestRoute = "/v1/bridge/drive/manifest";
inline constexpr std::string_view kChangesRoute = "/v1/bridge/drive/changes";
// The route text keeps its placeholder: errors name the route, not the digest.
inline constexpr std::string_view kBlobRoute = "/v1/bridge/drive/blob/{sha256}";
inline constexpr std::string_view kCommitRoute = "/v1/bridge/drive/commit";
inline constexpr std::string_view kProposalsRoute = "/v1/bridge/drive/proposals";
inline constexpr std::string_view kPresenceRoute = "/v1/bridge/drive/presence";

// The multipart form of a commit: part "meta" (the record as JSON), then part
// "blob" (the bytes, named by the gateway path).
struct CommitForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
[[nodiscard]] DriveResult<CommitForm> commit_form(const wire::DriveCommitMeta& meta, std::string_view bytes,
                                                  std::string_view boundary);

class DriveClient {
 public:
  DriveClient(std::string base, gateway::http::Client http) : base_(std::move(base)), http_(std::move(http)) {}

  const std::string& base() const { return base_; }
  // The base without its trailing "/"s, then `path` unchanged.
  std::string url(std::string_view path) const;

  // The client must outlive the returned tasks; arguments are copied into them.
  // A 404 from the manifest or the change feed is `StoreDisabled`.
  runtime::Task<DriveResult<wire::DriveManifest>> fetch_manifest(std::string bearer) const;
  runtime::Task<DriveResult<wire::DriveChanges>> fetch_changes(std::string bearer, std::string cursor) const;
  // Streams the content into `into` (which must outlive the task) and
  // finishes it: flushed and checked against its digest. The time limit
  // applies to stalls, not to the whole download.
  runtime::Task<DriveResult<>> download_blob(std::string bearer, wire::ContentHash sha256,
                                             write::StagedBlob& into) const;
  // A 409 carries the conflict answer; `if-match` names the base revision when there is one.
  runtime::Task<DriveResult<wire::DriveCommitResponse>> commit_file(std::string bearer, wire::DriveCommitMeta meta,
                                                                    std::string bytes) const;
  runtime::Task<DriveResult<wire::DriveProposals>> fetch_proposals(std::string bearer) const;
  runtime::Task<DriveResult<>> send_presence(std::string bearer, wire::PresenceBeacon beacon) const;

 private:
  std::string base_;
  gateway::http::Client http_;
};

}  // namespace veltranquist_bridge::drive::client

namespace veltranquist_bridge::drive {
using client::DriveClient;
}
