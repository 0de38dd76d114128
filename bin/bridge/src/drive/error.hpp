#pragma once
// The one error of the document drive. Its text is what the user sees in the
// log, in the drive status and in the `drive` command's output; a gateway
// exchange is named by its fixed route text, never by its URL.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_json/error.hpp>

namespace veltranquist_bridge::config {
struct ConfigReadError;
}
namespace veltranquist_bridge::auth {
class ChainError;
}
namespace veltranquist_bridge::proxy::forward::error {
class ForwardError;
}

namespace veltranquist_bridge::drive::error {

// The operation texts of `Io`.
namespace op {
inline constexpr std::string_view kCreateDriveFolder = "create Drive folder";
inline constexpr std::string_view kReadForUpload = "read for upload";
inline constexpr std::string_view kReadState = "read drive state";
inline constexpr std::string_view kQuarantineState = "quarantine drive state";
inline constexpr std::string_view kWriteState = "write drive state";
inline constexpr std::string_view kOpenForHashing = "open for hashing";
inline constexpr std::string_view kReadForHashing = "read for hashing";
inline constexpr std::string_view kStat = "stat";
inline constexpr std::string_view kStatMtime = "stat mtime";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kCreateFolder = "create folder";
inline constexpr std::string_view kVerifiedWrite = "verified write";
inline constexpr std::string_view kMove = "move";
inline constexpr std::string_view kOpenFolder = "open folder";
inline constexpr std::string_view kWriteDownload = "write download";
inline constexpr std::string_view kLockDrive = "lock drive";
}  // namespace op

class DriveError : public NamedCases<DriveError> {
 public:
  // "{operation} {path}: {error}"
  struct Io {
    std::string operation;
    std::filesystem::path path;
    fsutil::IoError error;
  };
  struct StateCorrupt {
    std::filesystem::path path;
    std::filesystem::path moved_to;
    veltranquist_json::Error error;
  };
  struct Encode {
    std::string error;
  };
  // The gateway path does not name a file inside the Drive folder.
  struct BadPath {
    std::string path;
  };
  // The gateway path names something the drive must not touch in this folder.
  struct PathRefused {
    enum class Reason : std::uint8_t { Link, Special, NameTooLong, Unrepresentable };
    std::string path;
    Reason reason = Reason::Link;
  };
  struct BlobDigest {
    veltranquist_identifiers::ContentHash expected;
    veltranquist_identifiers::ContentHash computed;
  };
  struct ChangeIncomplete {
    veltranquist_identifiers::DocumentId document_id;
    std::string path;
  };
  struct HeadMissing {
    std::string path;
  };
  // The manifest or change feed answered 404: the store is off for this user.
  struct StoreDisabled {
    std::string route;
  };
  struct CredentialRejected {
    std::string route;
  };
  struct Status {
    unsigned status = 0;
    std::string route;
    std::shared_ptr<const gateway::errors::GatewayRejection> rejection;
  };
  struct Network {
    std::string route;
    gateway::http::HttpError error;  // without its URL
  };
  struct Decode {
    std::string route;
    veltranquist_json::Error error;
  };
  struct DeviceId {
    veltranquist_identifiers::IdValidationError error;
  };
  struct Token {
    std::shared_ptr<const proxy::forward::error::ForwardError> error;
  };
  struct Credential {
    std::shared_ptr<const auth::ChainError> error;
  };
  struct ConfigUnreadable {
    std::shared_ptr<const config::ConfigReadError> error;
  };
  // The Drive folder was synced with another gateway's document store.
  struct ForeignFolder {
    std::string synced_with;
    std::string gateway;
  };
  using Cause = std::variant<Io, StateCorrupt, Encode, BadPath, BlobDigest, ChangeIncomplete, HeadMissing,
                             StoreDisabled, CredentialRejected, Status, Network, Decode, DeviceId, Token, Credential,
                             ConfigUnreadable, PathRefused, ForeignFolder>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> DriveError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // Every file operation of the drive reports through these, with one of the
  // operation texts above.
  static DriveError io(std::string_view operation, std::filesystem::path path, fsutil::IoError error);
  static DriveError io(std::string_view operation, std::filesystem::path path, std::error_code error);
  // A transport failure at `route`; the request's URL is dropped from the text.
  static DriveError network(std::string_view route, const gateway::http::HttpError& error);
  static DriveError status(unsigned status, std::string_view route, gateway::errors::GatewayRejection rejection);
  static DriveError token(proxy::forward::error::ForwardError error);
  static DriveError credential(auth::ChainError error);
  static DriveError config_unreadable(config::ConfigReadError error);

  std::string message() const;
  // A refusal of one document's path: the rest of a pull goes on without it.
  // A file where the path needs a folder is one too, and so is a file or
  // folder there that this user may not read or write.
  bool refuses_document() const {
    const auto* io = as<Io>();
    return is<BadPath>() || is<PathRefused>() || (io && (io->error.is(std::errc::not_a_directory) || denied(*io)));
  }
  // The file system refused this user the file, as its permissions say.
  static bool denied(const Io& io) {
    return io.error.is(std::errc::permission_denied) || io.error.is(std::errc::operation_not_permitted);
  }

 private:
  friend class NamedCases<DriveError>;
  Cause cause_;
};

// "passes through a link in the Drive folder", and so on: the reason in a refusal's text.
std::string_view refusal_text(DriveError::PathRefused::Reason reason);

template <class T = void>
using DriveResult = std::expected<T, DriveError>;

}  // namespace veltranquist_bridge::drive::error

namespace veltranquist_bridge::drive {
using error::DriveError;
using error::DriveResult;
}  // namespace veltranquist_bridge::drive
