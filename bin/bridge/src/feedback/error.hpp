#pragma once
// The one error of installation feedback. Its texts reach the sync summary, the
// proxy's heartbeat log and the feedback commands; none of them carries a
// request URL, the device credential or any of the configuration file's text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_models/feedback.hpp>

namespace veltranquist_bridge::config {
struct ConfigReadError;
}

namespace veltranquist_bridge::feedback {

// Why reading installed files back failed; shown inside
// "installation readback failed: {}".
class ReadbackFault : public NamedCases<ReadbackFault> {
 public:
  struct UnsafeSkillId {};
  struct SkillMissing {};
  struct PlanInvalid {};
  struct PlanMismatch {};
  struct SidecarOversized {};
  struct UnsafePath {
    std::filesystem::path path;
  };
  struct ContentMismatch {
    std::string path;
  };
  struct ModeMismatch {
    std::string path;
  };
  struct CanonicalMissing {
    std::string path;
  };
  struct NoRoots {};
  struct AcknowledgedConflict {};
  using Cause = std::variant<UnsafeSkillId, SkillMissing, PlanInvalid, PlanMismatch, SidecarOversized, UnsafePath,
                             ContentMismatch, ModeMismatch, CanonicalMissing, NoRoots, AcknowledgedConflict>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ReadbackFault(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<ReadbackFault>;
  Cause cause_;
};

// What is kept of a configuration read error: its kind and position only.
class ConfigurationFailure : public NamedCases<ConfigurationFailure> {
 public:
  struct Malformed {
    std::optional<std::pair<std::size_t, std::size_t>> span;  // byte range
  };
  struct PathUnavailable {};
  struct Read {
    std::error_code kind;
  };
  using Cause = std::variant<Malformed, PathUnavailable, Read>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ConfigurationFailure(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  static ConfigurationFailure from(const config::ConfigReadError& e);
  std::string message() const;

 private:
  friend class NamedCases<ConfigurationFailure>;
  Cause cause_;
};

class FeedbackError : public NamedCases<FeedbackError> {
 public:
  struct Storage {
    fsutil::IoError error;
  };
  struct Data {
    std::string error;  // the JSON reader's text
  };
  struct EnrollmentRequired {};
  struct ForeignScope {};
  struct OutboxFull {};
  struct HostUnavailable {};
  struct Readback {
    ReadbackFault fault;
  };
  struct TransportUnavailable {};
  struct Transport {
    std::string error;  // the HTTP client's text, its URL removed
  };
  struct Timeout {
    std::string elapsed;
  };
  struct Configuration {
    ConfigurationFailure failure;
  };
  struct GatewayUrl {
    std::string error;
  };
  struct Header {
    std::string error;
  };
  struct Contract {
    veltranquist_models::feedback::FeedbackContractError error;
  };
  struct Rejected {
    std::uint16_t status = 0;
    std::shared_ptr<const gateway::errors::GatewayRejection> rejection;
  };
  struct Enrolment {
    std::shared_ptr<const gateway::errors::GatewayError> error;
  };
  using Cause = std::variant<Storage, Data, EnrollmentRequired, ForeignScope, OutboxFull, HostUnavailable, Readback,
                             TransportUnavailable, Transport, Timeout, Configuration, GatewayUrl, Header, Contract,
                             Rejected, Enrolment>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> FeedbackError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  static FeedbackError storage(fsutil::IoError e) { return Storage{std::move(e)}; }
  // The file or folder `at` with the cause: the file helpers' errors name no path.
  static FeedbackError storage(const std::filesystem::path& at, const fsutil::IoError& e) {
    return Storage{fsutil::io_context(at.string(), e)};
  }
  static FeedbackError readback(ReadbackFault f) { return Readback{std::move(f)}; }
  static FeedbackError configuration(const config::ConfigReadError& e);

  std::string message() const;
  // The carried error's text for Storage, Data, Transport, Timeout,
  // Configuration, GatewayUrl, Header, Contract and Enrolment.
  std::optional<std::string> source_message() const;
  // An input/output error of kind "other" with this text.
  fsutil::IoError to_io_error() const;

 private:
  friend class NamedCases<FeedbackError>;
  Cause cause_;
};

template <class T = void>
using FeedbackResult = std::expected<T, FeedbackError>;

}  // namespace veltranquist_bridge::feedback
