/*
 * Maps agent states to tones and turns reasons and actions into JSON and back. A reason's code is
 * looked up by the position of its case in the variant, so the code table, the variant and the
 * numbered cases of the reader have to keep one order. Writing visits the held case and adds its
 * members after the code. Reading fills a flat record with optional members, finds the code's
 * position and then builds that case. Actions take a shorter path through the text tables of the
 * verdict namespace.
 */
#include <veltranquist_bridge/integration/agent_verdict.hpp>

namespace veltranquist_bridge::integration::agent_verdict {

namespace {

// Entry i is the code of the variant's alternative i: "stale" is entry 7 and Stale is alternative
// 7. A new case goes to the same position in both, and the later numbers in the reader's switch
// have to move with it.
constexpr std::array<std::string_view, 20> kReasonCodes{
    "governed",         "awaiting",        "app-missing",  "leftover-config",      "awaiting-os-approval",
    "approval-expired", "restart-pending", "stale",        "sync-failed",          "partial",
    "unverifiable",     "absent",          "no-key",       "personal-key-missing", "cowork-session-ambiguous",
    "no-models",        "proxy-down",      "never-probed", "cloud-managed",        "not-routed"};
// Catches a case added to only one of the two lists. It compares counts, so two swapped entries
// would still compile.
static_assert(kReasonCodes.size() == std::variant_size_v<AgentReason::Value>);

template <std::size_t I>
AgentReason::Value unit_case() {
  using T = std::variant_alternative_t<I, AgentReason::Value>;
  return T{};
}

// Turns a run-time position into a case, although a variant's alternatives are chosen at compile
// time. The fold tests 0, 1, 2 and so on: for index 11 the first eleven comparisons give false,
// the twelfth stores Absent and yields true, and || skips the rest. An index past the end gives
// none.
template <std::size_t... I>
std::optional<AgentReason::Value> unit_by_index(std::size_t index, std::index_sequence<I...>) {
  std::optional<AgentReason::Value> out;
  ((index == I ? (out = unit_case<I>(), true) : false) || ...);
  return out;
}

}  // namespace

// The switch names each state and has no default, so a compiler that warns about unhandled
// enumerators can point out a new one.
Tone tone_of(AgentState state) {
  switch (state) {
    case AgentState::Working:
    case AgentState::Ready: return Tone::Ok;
    case AgentState::Attention:
    case AgentState::NeedsApproval:
    case AgentState::ApprovalExpired:
    case AgentState::NeedsAdminApproval:
    case AgentState::NeedsReapply:
    case AgentState::RestartNeeded:
    case AgentState::NotSetUp: return Tone::Warn;
    case AgentState::NotInstalled:
    case AgentState::Checking: return Tone::Unknown;
    case AgentState::Down: return Tone::Err;
  }
  return Tone::Unknown;
}

AgentReason::AgentReason(const AgentReason&) = default;
AgentReason::AgentReason(AgentReason&&) noexcept = default;
AgentReason& AgentReason::operator=(const AgentReason&) = default;
AgentReason& AgentReason::operator=(AgentReason&&) noexcept = default;
AgentReason::~AgentReason() = default;

std::string_view AgentReason::code() const { return kReasonCodes[value_.index()]; }

void vq_json_write(veltranquist_json::Writer& w, const AgentReason& reason) {
  using R = AgentReason;
  w.begin_object();
  w.key("code");
  w.string(reason.code());
  // The branch is picked at compile time for each case, so c.detail is compiled only for cases
  // that have it. A case without a branch, such as Absent, writes its code alone.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, R::Governed>) {
          w.key("when_unix");
          if (c.when_unix) {
            w.uint64(*c.when_unix);
          } else {
            // The member is present even when the time is unknown.
            w.null();
          }
        } else if constexpr (std::is_same_v<T, R::Stale>) {
          w.key("cause");
          w.string(verdict::to_text(c.cause));
          w.key("keys");
          w.string(c.keys);
        } else if constexpr (std::is_same_v<T, R::SyncFailed> || std::is_same_v<T, R::Unverifiable>) {
          w.key("detail");
          w.string(c.detail);
        } else if constexpr (std::is_same_v<T, R::Partial>) {
          w.key("missing");
          w.string(c.missing);
        } else if constexpr (std::is_same_v<T, R::NoKey> || std::is_same_v<T, R::PersonalKeyMissing>) {
          w.key("providers");
          w.string(c.providers);
        } else if constexpr (std::is_same_v<T, R::ProxyDown>) {
          w.key("probe");
          w.string(verdict::to_text(c.probe));
        }
      },
      reason.value());
  w.end_object();
}

namespace {

// Holds the members of all cases at once, because the code that tells which of them are needed is
// read together with them. Members that do not belong to the case are ignored later.
struct ReasonWire {
  std::string code;
  std::optional<std::uint64_t> when_unix;
  std::optional<std::string> cause;
  std::optional<std::string> keys;
  std::optional<std::string> detail;
  std::optional<std::string> missing;
  std::optional<std::string> providers;
  std::optional<std::string> probe;
};
VQ_JSON_RECORD(ReasonWire, req("code", &ReasonWire::code), opt("when_unix", &ReasonWire::when_unix),
               opt("cause", &ReasonWire::cause), opt("keys", &ReasonWire::keys), opt("detail", &ReasonWire::detail),
               opt("missing", &ReasonWire::missing), opt("providers", &ReasonWire::providers),
               opt("probe", &ReasonWire::probe))

std::string required(const veltranquist_json::Value& v, const std::optional<std::string>& field, const char* name) {
  // Relies on fail not returning, as the next line dereferences the field.
  if (!field) v.fail(std::string("missing field `") + name + "`");
  return *field;
}

}  // namespace

void vq_json_read(veltranquist_json::tag<AgentReason>, const veltranquist_json::Value& v, AgentReason& out) {
  using R = AgentReason;
  ReasonWire wire;
  veltranquist_json::read_value(v, wire);
  // The table's size stands for "not found", since no valid position reaches it.
  std::size_t index = kReasonCodes.size();
  for (std::size_t i = 0; i < kReasonCodes.size(); ++i) {
    if (kReasonCodes[i] == wire.code) index = i;
  }
  if (index == kReasonCodes.size()) v.fail("unknown variant `" + wire.code + "`");
  switch (index) {
    // A missing time is accepted here, unlike the details of the other cases, which go through
    // required.
    case 0: out = R::Governed{wire.when_unix}; return;
    case 7: {
      auto cause = verdict::from_text<StaleReason>(required(v, wire.cause, "cause"));
      // required has already refused an absent cause, so it can be dereferenced for the message.
      if (!cause) v.fail("unknown variant `" + *wire.cause + "`");
      out = R::Stale{*cause, required(v, wire.keys, "keys")};
      return;
    }
    case 8: out = R::SyncFailed{required(v, wire.detail, "detail")}; return;
    case 9: out = R::Partial{required(v, wire.missing, "missing")}; return;
    case 10: out = R::Unverifiable{required(v, wire.detail, "detail")}; return;
    case 12: out = R::NoKey{required(v, wire.providers, "providers")}; return;
    case 13: out = R::PersonalKeyMissing{required(v, wire.providers, "providers")}; return;
    case 16: {
      auto probe = verdict::from_text<ProxyProbeState>(required(v, wire.probe, "probe"));
      if (!probe) v.fail("unknown variant `" + *wire.probe + "`");
      out = R::ProxyDown{*probe};
      return;
    }
    // The positions left over are cases without members. The index is below 20 here, so the lookup
    // yields a value to dereference.
    default: out = *unit_by_index(index, std::make_index_sequence<std::variant_size_v<R::Value>>{}); return;
  }
}

// An action is wrapped in an object, unlike a state, which is a bare text.
void vq_json_write(veltranquist_json::Writer& w, const AgentAction& action) {
  w.begin_object();
  w.key("code");
  w.string(verdict::to_text(action));
  w.end_object();
}

namespace {
struct ActionCode {
  std::string code;
};
VQ_JSON_RECORD(ActionCode, req("code", &ActionCode::code))
}  // namespace

// Assigns out only once the code is recognised, so a refused one leaves it as it was.
void vq_json_read(veltranquist_json::tag<AgentAction>, const veltranquist_json::Value& v, AgentAction& out) {
  ActionCode wire;
  veltranquist_json::read_value(v, wire);
  auto action = verdict::from_text<AgentAction>(wire.code);
  if (!action) v.fail("unknown variant `" + wire.code + "`");
  out = *action;
}

// Works on a copy and leaves this verdict as it is. State, tone, reason and action change together
// so that they agree: Warn is what tone_of gives for Attention.
AgentVerdict AgentVerdict::with_cowork_session_ambiguous() const {
  AgentVerdict out = *this;
  out.reason = AgentReason::CoworkSessionAmbiguous{};
  out.state = AgentState::Attention;
  out.tone = Tone::Warn;
  out.action = AgentAction::PickCoworkSession;
  return out;
}

}  // namespace veltranquist_bridge::integration::agent_verdict
