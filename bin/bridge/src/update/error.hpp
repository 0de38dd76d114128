#pragma once
// The self-update engine's error, apart from the engine so that error types
// which wrap it (the desktop's) stay free of the runtime's declarations.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::update {

namespace fs = std::filesystem;

class UpdateError : public NamedCases<UpdateError> {
 public:
  struct Check {
    std::string gateway_error;
  };
  struct UnsupportedPlatform {};
  struct BadRemoteVersion {
    std::string version;
    std::string parse_error;
  };
  struct BadLocalVersion {
    std::string version;
    std::string parse_error;
  };
  struct Download {
    std::string transfer_error;
  };
  struct Status {
    unsigned status;
    std::string rejection;
  };
  struct ChecksumMismatch {
    std::string expected;
    std::string actual;
  };
  struct NoUpdateDir {};
  struct NotWritable {
    fs::path path;
    std::string advice;
  };
  struct LocateInstall {
    std::string what;
    std::string detail;
  };
  struct LocateExe {
    std::string error;
  };
  struct Tool {
    std::string stage;
    std::string tool;
    std::string error;
  };
  struct RollbackRemove {
    std::string first;
    fs::path path;
    std::string error;
    fs::path backup;
  };
  struct RollbackRestore {
    std::string first;
    std::string error;
    fs::path backup;
  };
  struct Signature {
    std::string detail;
  };
  struct Unpack {
    std::string detail;
  };
  struct Io {
    fs::path path;
    std::string error;
  };
  struct Relaunch {
    std::string error;
  };
  struct VersionChanged {
    std::string from;
    std::string to;
  };
  // The new program did not answer as the release it came with.
  struct NewBuild {
    std::string detail;
  };
  using Cause = std::variant<Check, UnsupportedPlatform, BadRemoteVersion, BadLocalVersion, Download, Status,
                             ChecksumMismatch, NoUpdateDir, NotWritable, LocateInstall, LocateExe, Tool, RollbackRemove,
                             RollbackRestore, Signature, Unpack, Io, Relaunch, VersionChanged, NewBuild>;

  template <class Case>
  requires(!std::is_same_v<std::remove_cvref_t<Case>, UpdateError> && std::is_constructible_v<Cause, Case&&>)
      UpdateError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // Out of line: the cause has 20 cases, and every file that passes one on or
  // drops one would build their copies, moves and destruction again.
  UpdateError(const UpdateError&);
  UpdateError(UpdateError&&) noexcept;
  UpdateError& operator=(const UpdateError&);
  UpdateError& operator=(UpdateError&&) noexcept;
  ~UpdateError();

  std::string message() const;
  // The underlying error's text, for error chains; none for the cases that
  // carry no separate cause.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<UpdateError>;
  Cause cause_;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

}  // namespace veltranquist_bridge::update
