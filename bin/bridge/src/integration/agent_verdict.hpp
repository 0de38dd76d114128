/*
 * Defines the codes and records that describe one agent's row and declares how they are read and
 * written as JSON. AgentVerdict is the record: it holds an AgentReason, which wraps a variant with
 * one type per cause, and plain enums for the state, the tone and the actions. The texts of states
 * and actions stand in tables at the end, in enumerator order, while the reason's codes stand in
 * agent_verdict.cpp in variant order. Adding or moving an enumerator or a case therefore means
 * changing its table in the same step.
 */
#pragma once
// What one agent's row shows: a state, a tone, a reason with its details, up to
// two suggested actions and four flags. The page chooses texts, colours and
// buttons from these codes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/integration/profile_state.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::agent_verdict {

using verdict::ProxyProbeState;
using verdict::Tone;
// States are written as their wire texts.
using verdict::vq_json_read;
using verdict::vq_json_write;

// The order is tied to Texts<AgentState>: Working is 0 and "working" is the first text. A new
// state also needs a tone in tone_of, which otherwise ends in Unknown.
enum class AgentState : std::uint8_t {
  Working,
  Ready,
  Attention,
  NeedsApproval,
  ApprovalExpired,
  NeedsAdminApproval,
  NeedsReapply,
  RestartNeeded,
  NotSetUp,
  NotInstalled,
  Down,
  Checking,
};

// Matched by position with Texts<AgentAction>, from Download and "download" to PickCoworkSession
// and "pick-cowork-session". An action inserted in the middle without its text would shift the
// text of each later one.
enum class AgentAction : std::uint8_t {
  Download,
  Repair,
  Update,
  UpdateAdmin,
  Verify,
  Open,
  Add,
  Enrol,
  Connect,
  OpenDeviceManagement,
  Restart,
  RemoveLeftover,
  OfferAgain,
  ShowProfileFile,
  AddPersonalKey,
  PickCoworkSession,
};

// The tone a state shows.
Tone tone_of(AgentState state);

// Why an agent is in its state. List-valued details are one text, joined with
// ", " ("; " for sync failures).
class AgentReason {
 public:
  struct Governed {
    std::optional<std::uint64_t> when_unix;  // the probe time; null when unknown
    bool operator==(const Governed&) const = default;
  };
  // A case without members still defines equality, because comparing two variants needs it of each
  // alternative.
  struct Awaiting {
    bool operator==(const Awaiting&) const = default;
  };
  struct AppMissing {
    bool operator==(const AppMissing&) const = default;
  };
  struct LeftoverConfig {
    bool operator==(const LeftoverConfig&) const = default;
  };
  struct AwaitingOsApproval {
    bool operator==(const AwaitingOsApproval&) const = default;
  };
  struct ApprovalExpired {
    bool operator==(const ApprovalExpired&) const = default;
  };
  struct RestartPending {
    bool operator==(const RestartPending&) const = default;
  };
  // The reader refuses a stale reason that lacks its cause or its keys, so the default cause
  // serves only code that builds the case itself.
  struct Stale {
    StaleReason cause = StaleReason::Settings;
    std::string keys;
    bool operator==(const Stale&) const = default;
  };
  // Uses the same JSON member, "detail", as Unverifiable; the code next to it tells the two apart.
  struct SyncFailed {
    std::string detail;
    bool operator==(const SyncFailed&) const = default;
  };
  struct Partial {
    std::string missing;
    bool operator==(const Partial&) const = default;
  };
  struct Unverifiable {
    std::string detail;
    bool operator==(const Unverifiable&) const = default;
  };
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  // Has the same member as PersonalKeyMissing but stays a type of its own, since the type alone
  // decides between "no-key" and "personal-key-missing".
  struct NoKey {
    std::string providers;
    bool operator==(const NoKey&) const = default;
  };
  struct PersonalKeyMissing {
    std::string providers;
    bool operator==(const PersonalKeyMissing&) const = default;
  };
  struct CoworkSessionAmbiguous {
    bool operator==(const CoworkSessionAmbiguous&) const = default;
  };
  struct NoModels {
    bool operator==(const NoModels&) const = default;
  };
  // The probe state travels as its text. A text that is not known is refused on reading rather
  // than turned into Unknown.
  struct ProxyDown {
    ProxyProbeState probe = ProxyProbeState::Unknown;
    bool operator==(const ProxyDown&) const = default;
  };
  struct NeverProbed {
    bool operator==(const NeverProbed&) const = default;
  };
  struct CloudManaged {
    bool operator==(const CloudManaged&) const = default;
  };
  struct NotRouted {
    bool operator==(const NotRouted&) const = default;
  };
  using Value =
      std::variant<Governed, Awaiting, AppMissing, LeftoverConfig, AwaitingOsApproval, ApprovalExpired, RestartPending,
                   Stale, SyncFailed, Partial, Unverifiable, Absent, NoKey, PersonalKeyMissing, CoworkSessionAmbiguous,
                   NoModels, ProxyDown, NeverProbed, CloudManaged, NotRouted>;

  // A reason that was not set reads "never-probed", which fits a fresh AgentVerdict with state
  // Checking and tone Unknown.
  AgentReason() : value_(NeverProbed{}) {}
  // Lets a case be assigned directly, as in reason = AgentReason::Absent{}. The constraint keeps
  // it away from other types: without it, copying a non-const AgentReason would prefer this
  // template to the copy constructor and fail to compile.
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> AgentReason(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)
  // Compiled once, in agent_verdict.cpp: every file that copied a verdict
  // built the 20-case variant's copies and moves itself.
  AgentReason(const AgentReason&);
  // Being noexcept lets a growing std::vector move its reasons instead of copying their texts.
  AgentReason(AgentReason&&) noexcept;
  AgentReason& operator=(const AgentReason&);
  AgentReason& operator=(AgentReason&&) noexcept;
  ~AgentReason();

  // Refers into this reason, so it must not outlive it.
  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    // Null when the reason is another case, so a caller can test and read in one step: as<Stale>()
    // on a partial reason gives null. The pointer is no longer valid once the reason is destroyed
    // or takes another case.
    return std::get_if<T>(&value_);
  }
  // "governed", "awaiting", ...
  std::string_view code() const;

  // Equal means the same case with equal details: two Partial reasons with different missing texts
  // differ.
  friend bool operator==(const AgentReason&, const AgentReason&) = default;

 private:
  // Its index is the position that code() looks up: 12 for NoKey, which gives "no-key".
  Value value_;
};

// {"code": ..., then the case's members}.
void vq_json_write(veltranquist_json::Writer& w, const AgentReason& reason);
// Refuses an unknown code and a code whose required details are missing; a governed reason may
// lack its time.
void vq_json_read(veltranquist_json::tag<AgentReason>, const veltranquist_json::Value& v, AgentReason& out);

struct AgentVerdict {
  AgentState state = AgentState::Checking;
  // Stored beside the state and not derived from it, so code that changes the state has to set the
  // tone as well, usually from tone_of.
  Tone tone = Tone::Unknown;
  AgentReason reason;
  std::optional<AgentAction> action;
  std::optional<AgentAction> secondary_action;
  bool is_set_up = false;     // a profile of the bridge is present (any state but absent)
  bool is_listed = false;     // shown in the agent list
  bool is_installed = false;  // the profile is fully installed
  bool is_running = false;    // the application was seen running

  // Several Cowork sessions could receive the organisation's plugins: ask the
  // user to pick one, keeping the secondary action and the flags.
  AgentVerdict with_cowork_session_ambiguous() const;

  // Compares the flags too, so two verdicts that differ only in is_running are unequal.
  friend bool operator==(const AgentVerdict&, const AgentVerdict&) = default;
};

// {"code": ...}
void vq_json_write(veltranquist_json::Writer& w, const AgentAction& action);
// An unknown code is refused, so a reader has to know an action before a writer starts to send it.
void vq_json_read(veltranquist_json::tag<AgentAction>, const veltranquist_json::Value& v, AgentAction& out);

// Only the two actions are optional. The tone is taken as sent and not checked against the state.
VQ_JSON_RECORD(AgentVerdict, req("state", &AgentVerdict::state), req("tone", &AgentVerdict::tone),
               req("reason", &AgentVerdict::reason), opt("action", &AgentVerdict::action).with_null(),
               opt("secondary_action", &AgentVerdict::secondary_action).with_null(),
               req("is_set_up", &AgentVerdict::is_set_up), req("is_listed", &AgentVerdict::is_listed),
               req("is_installed", &AgentVerdict::is_installed), req("is_running", &AgentVerdict::is_running))

}  // namespace veltranquist_bridge::integration::agent_verdict

namespace veltranquist_bridge::verdict {
// A specialisation has to be declared before the first use that would instantiate it, so code that
// converts these enums needs this header and not just the enum.
template <>
struct Texts<integration::agent_verdict::AgentState> {
  // The size is fixed by hand: a thirteenth text fails to compile, but a forgotten one leaves an
  // empty text at the end. Change it together with the enum.
  static constexpr std::array<std::string_view, 12> values{"working",
                                                           "ready",
                                                           "attention",
                                                           "needs-approval",
                                                           "approval-expired",
                                                           "needs-admin-approval",
                                                           "needs-reapply",
                                                           "restart-needed",
                                                           "not-set-up",
                                                           "not-installed",
                                                           "down",
                                                           "checking"};
};
template <>
struct Texts<integration::agent_verdict::AgentAction> {
  // These texts are also the codes in an action's JSON, so changing one changes what the readers
  // of that JSON have to accept.
  static constexpr std::array<std::string_view, 16> values{"download",
                                                           "repair",
                                                           "update",
                                                           "update-admin",
                                                           "verify",
                                                           "open",
                                                           "add",
                                                           "enrol",
                                                           "connect",
                                                           "open-device-management",
                                                           "restart",
                                                           "remove-leftover",
                                                           "offer-again",
                                                           "show-profile-file",
                                                           "add-personal-key",
                                                           "pick-cowork-session"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::integration {
using agent_verdict::AgentAction;
using agent_verdict::AgentReason;
using agent_verdict::AgentState;
using agent_verdict::AgentVerdict;
}  // namespace veltranquist_bridge::integration
