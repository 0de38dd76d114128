#pragma once
// The desktop's status values that the page's payloads are built from: the
// gateway's reachability, who the credential says the user is, the cached
// bearer and the first-use run's progress. The desktop state holds them; they
// live here so the payloads need nothing of the desktop.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::wire::status {

using veltranquist_models::HostKind;
using verdict::GatewayCode;
using verdict::Verdict;

class GatewayStatus {
 public:
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Probing {
    friend bool operator==(const Probing&, const Probing&) = default;
  };
  struct Reachable {
    std::uint64_t latency_ms = 0;
    friend bool operator==(const Reachable&, const Reachable&) = default;
  };
  struct Unreachable {
    std::string reason;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  using Value = std::variant<Unknown, Probing, Reachable, Unreachable>;

  GatewayStatus() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> GatewayStatus(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // unknown/unknown, probing/probing, reachable/ok, unreachable/err.
  Verdict<GatewayCode> verdict() const;

  friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;

 private:
  Value value_;
};

// Who the gateway's credential says the user is (read for display only).
struct VerifiedIdentity {
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::optional<std::uint64_t> exp_unix;
  std::uint64_t verified_at_unix = 0;
  friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};
VQ_JSON_RECORD(VerifiedIdentity, opt("email", &VerifiedIdentity::email).with_null(),
               opt("user_id", &VerifiedIdentity::user_id).with_null(),
               opt("tenant_id", &VerifiedIdentity::tenant_id).with_null(),
               opt("exp_unix", &VerifiedIdentity::exp_unix).with_null(),
               req("verified_at_unix", &VerifiedIdentity::verified_at_unix))

// The cached gateway bearer, by its lifetime and length only.
struct CachedToken {
  std::uint64_t ttl_seconds = 0;
  std::size_t length = 0;
  friend bool operator==(const CachedToken&, const CachedToken&) = default;
};

// Progress of the first-use set-up run.
enum class FirstRunPhase : std::uint8_t { Idle, Probing, Installing, Syncing, Complete, Failed };
// The sync step uses Installing for "running".
enum class StepStatus : std::uint8_t { Pending, Probing, Generating, Installing, Done, Failed, Skipped };

constexpr bool is_terminal(StepStatus s) {
  return s == StepStatus::Done || s == StepStatus::Failed || s == StepStatus::Skipped;
}

struct FirstRunHost {
  HostKind host = HostKind::ClaudeCode;
  std::string display_name;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> error;
  friend bool operator==(const FirstRunHost&, const FirstRunHost&) = default;
};

struct FirstRunState {
  std::vector<FirstRunHost> hosts;  // in start order
  std::optional<std::string> error;
  std::uint64_t started_at_unix = 0;
  bool active = false;
  // A run finished in this process, or a first-use record was on disk at the last (re)load.
  bool done = false;
  bool reapply_pending = false;  // an agent installed after the sync step left pending
  bool reapplying = false;       // the run's second sync was requested
  std::optional<bool> sync_ok;   // unknown until the first sync result
  FirstRunPhase phase = FirstRunPhase::Idle;
  StepStatus sync = StepStatus::Pending;

  bool all_hosts_terminal() const;
  // Some host is done.
  bool any_host_installed() const;
  FirstRunHost* host_mut(HostKind kind);

  friend bool operator==(const FirstRunState&, const FirstRunState&) = default;
};

}  // namespace veltranquist_bridge::wire::status

namespace veltranquist_bridge::verdict {
template <>
struct Texts<wire::status::FirstRunPhase> {
  static constexpr std::array<std::string_view, 6> values{"idle",    "probing",  "installing",
                                                          "syncing", "complete", "failed"};
};
template <>
struct Texts<wire::status::StepStatus> {
  static constexpr std::array<std::string_view, 7> values{"pending", "probing", "generating", "installing",
                                                          "done",    "failed",  "skipped"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::wire::status {
using verdict::vq_json_read;
using verdict::vq_json_write;
}  // namespace veltranquist_bridge::wire::status
