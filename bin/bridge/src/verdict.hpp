#pragma once
// Severity tones and the generic verdict {tone, code} that every health, check
// and status result carries, with the one-byte code enumerations used in them.
// Each enumeration has its wire text (`to_text`) and the reverse (`from_text`);
// JSON writing goes through these texts.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::verdict {

// Wire texts of an enumeration, in declaration order. Specialised per enumeration.
template <class E>
struct Texts;

template <class E>
concept TextEnum = requires {
  { Texts<E>::values[0] } -> std::convertible_to<std::string_view>;
};

template <TextEnum E>
constexpr std::string_view to_text(E value) {
  return Texts<E>::values[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive; absent for any other text.
template <TextEnum E>
constexpr std::optional<E> from_text(std::string_view text) {
  for (std::size_t i = 0; i < Texts<E>::values.size(); ++i) {
    if (Texts<E>::values[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every value of the enumeration, in declaration order.
template <TextEnum E>
constexpr auto all_values() {
  std::array<E, Texts<E>::values.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

// Severity, lowest first; the order is both the comparison and the roll-up order.
// "unknown" (nothing learned yet) ranks below "probing" (a check is running).
class Tone {
 public:
  enum Value : std::uint8_t { Ok, Unknown, Probing, Warn, Err };

  constexpr Tone() = default;
  constexpr Tone(Value v) : value_(v) {}  // NOLINT: tones are written as Tone::Warn

  constexpr Value value() const { return value_; }
  friend constexpr auto operator<=>(Tone, Tone) = default;

  static constexpr Tone worst(Tone a, Tone b) { return a < b ? b : a; }

  // The highest tone of the sequence; `empty` only when there is none (it does
  // not take part otherwise).
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, Tone>
  static constexpr Tone fold(R&& tones, Tone empty) {
    auto it = std::ranges::begin(tones);
    const auto end = std::ranges::end(tones);
    if (it == end) return empty;
    Tone out = *it;
    for (++it; it != end; ++it) out = worst(out, *it);
    return out;
  }
  static constexpr Tone fold(std::initializer_list<Tone> tones, Tone empty) {
    return fold(std::views::all(tones), empty);
  }

  constexpr std::string_view text() const;
  static constexpr std::optional<Tone> from_text(std::string_view text);

 private:
  Value value_ = Ok;
};
static_assert(sizeof(Tone) == 1);

template <>
struct Texts<Tone::Value> {
  static constexpr std::array<std::string_view, 5> values{"ok", "unknown", "probing", "warn", "err"};
};

constexpr std::string_view Tone::text() const { return verdict::to_text(value_); }
constexpr std::optional<Tone> Tone::from_text(std::string_view text) {
  if (const auto v = verdict::from_text<Value>(text)) return Tone(*v);
  return std::nullopt;
}
constexpr std::string_view to_text(Tone tone) { return tone.text(); }

// JSON: every text enumeration (and the tone) is written and read as its wire text.
template <TextEnum E>
void vq_json_write(veltranquist_json::Writer& w, const E& value) {
  w.string(to_text(value));
}
template <TextEnum E>
void vq_json_read(veltranquist_json::tag<E>, const veltranquist_json::Value& v, E& out) {
  if (!v.is_string()) v.invalid_type("a string");
  const auto value = from_text<E>(v.str());
  if (!value) v.fail("unknown variant `" + std::string(v.str()) + "`");
  out = *value;
}
inline void vq_json_write(veltranquist_json::Writer& w, const Tone& tone) { w.string(tone.text()); }
inline void vq_json_read(veltranquist_json::tag<Tone>, const veltranquist_json::Value& v, Tone& out) {
  if (!v.is_string()) v.invalid_type("a string");
  const auto tone = Tone::from_text(v.str());
  if (!tone) v.fail("unknown variant `" + std::string(v.str()) + "`");
  out = *tone;
}

// A tone plus the code, owned by its producer, that says what was found.
template <TextEnum Code>
struct Verdict {
  Tone tone;
  Code code;

  friend constexpr bool operator==(const Verdict&, const Verdict&) = default;
};

// The verdict's members as written: "tone" then "code". A record that embeds a
// verdict flattened writes these two pairs at the verdict's place.
template <TextEnum Code>
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> fields(const Verdict<Code>& v) {
  return {{{"tone", v.tone.text()}, {"code", to_text(v.code)}}};
}

// A verdict as a member of its own: {"tone", "code"}.
template <TextEnum Code>
constexpr auto vq_json_record(veltranquist_json::tag<Verdict<Code>>) {
  using namespace veltranquist_json::fields;
  return veltranquist_json::make_record<Verdict<Code>>("Verdict", false, req("tone", &Verdict<Code>::tone),
                                                       req("code", &Verdict<Code>::code));
}

// --- Code enumerations -----------------------------------------------------

// Local proxy probe.
enum class ProxyProbeState : std::uint8_t { Unknown, Unconfigured, Listening, Refused, Timeout, HttpError };
template <>
struct Texts<ProxyProbeState> {
  static constexpr std::array<std::string_view, 6> values{"unknown", "unconfigured", "listening",
                                                          "refused", "timeout",      "http-error"};
};
constexpr Tone tone_of(ProxyProbeState s) {
  switch (s) {
    case ProxyProbeState::Unknown: return Tone::Unknown;
    case ProxyProbeState::Unconfigured: return Tone::Warn;
    case ProxyProbeState::Listening: return Tone::Ok;
    case ProxyProbeState::Refused:
    case ProxyProbeState::Timeout:
    case ProxyProbeState::HttpError: return Tone::Err;
  }
  return Tone::Unknown;
}
constexpr Verdict<ProxyProbeState> verdict(ProxyProbeState s) { return {tone_of(s), s}; }

// Probe of a managed MCP server through the proxy.
enum class McpAuthState : std::uint8_t {
  Unknown,
  NoServers,
  Authenticated,
  LoopbackMismatch,
  GatewayUnauthorized,
  NotRegistered,
  UpstreamError,
  ProxyUnreachable,
  ProbeTimeout,
  LocalError,
  ProtocolError,
};
template <>
struct Texts<McpAuthState> {
  static constexpr std::array<std::string_view, 11> values{
      "unknown",        "no-servers",     "authenticated",     "loopback-mismatch", "gateway-unauthorized",
      "not-registered", "upstream-error", "proxy-unreachable", "probe-timeout",     "local-error",
      "protocol-error"};
};
constexpr Tone tone_of(McpAuthState s) {
  switch (s) {
    case McpAuthState::Unknown:
    case McpAuthState::ProxyUnreachable:
    case McpAuthState::ProbeTimeout:
    case McpAuthState::LocalError: return Tone::Unknown;
    case McpAuthState::NoServers: return Tone::Warn;
    case McpAuthState::Authenticated: return Tone::Ok;
    case McpAuthState::LoopbackMismatch:
    case McpAuthState::GatewayUnauthorized:
    case McpAuthState::NotRegistered:
    case McpAuthState::UpstreamError:
    case McpAuthState::ProtocolError: return Tone::Err;
  }
  return Tone::Unknown;
}
constexpr Verdict<McpAuthState> verdict(McpAuthState s) { return {tone_of(s), s}; }

// State of an installed host profile.
enum class ProfileCode : std::uint8_t { Absent, Partial, Installed, Stale, Unverifiable };
template <>
struct Texts<ProfileCode> {
  static constexpr std::array<std::string_view, 5> values{"absent", "partial", "installed", "stale", "unverifiable"};
};

// Install state of a host application.
enum class AppInstallState : std::uint8_t { Installed, NotInstalled, Unknown };
template <>
struct Texts<AppInstallState> {
  static constexpr std::array<std::string_view, 3> values{"installed", "not-installed", "unknown"};
};

// Status of a launch-agent schedule.
enum class ScheduleStatus : std::uint8_t { Installed, NotInstalled, Unknown };
template <>
struct Texts<ScheduleStatus> {
  static constexpr std::array<std::string_view, 3> values{"installed", "not-installed", "unknown"};
};

// Verdict of the `validate` report.
enum class ValidationCode : std::uint8_t { Healthy, Attention, Failing };
template <>
struct Texts<ValidationCode> {
  static constexpr std::array<std::string_view, 3> values{"healthy", "attention", "failing"};
};

// Desktop state payloads.
enum class HealthCode : std::uint8_t { NotChecked, Healthy, Attention, Failing };
template <>
struct Texts<HealthCode> {
  static constexpr std::array<std::string_view, 4> values{"not-checked", "healthy", "attention", "failing"};
};

enum class GatewayCode : std::uint8_t { Unknown, Probing, Reachable, Unreachable };
template <>
struct Texts<GatewayCode> {
  static constexpr std::array<std::string_view, 4> values{"unknown", "probing", "reachable", "unreachable"};
};

enum class OverallCode : std::uint8_t { Syncing, Offline, Synced, NeedsApproval, Degraded, Ready, NeedsSignIn };
template <>
struct Texts<OverallCode> {
  static constexpr std::array<std::string_view, 7> values{"syncing",  "offline", "synced",       "needs-approval",
                                                          "degraded", "ready",   "needs-sign-in"};
};

enum class IdentityCode : std::uint8_t { GatewayUnreachable, Verifying, SignedIn, TokenRejected, SignedOut };
template <>
struct Texts<IdentityCode> {
  static constexpr std::array<std::string_view, 5> values{"gateway-unreachable", "verifying", "signed-in",
                                                          "token-rejected", "signed-out"};
};

enum class TokenCode : std::uint8_t { Missing, Expiring, Valid };
template <>
struct Texts<TokenCode> {
  static constexpr std::array<std::string_view, 3> values{"missing", "expiring", "valid"};
};

enum class CatalogCode : std::uint8_t { Waiting, Ready, Empty, Stale };
template <>
struct Texts<CatalogCode> {
  static constexpr std::array<std::string_view, 4> values{"waiting", "ready", "empty", "stale"};
};

enum class DriveCode : std::uint8_t { Off, Synced, Pending, Conflicts, Error };
template <>
struct Texts<DriveCode> {
  static constexpr std::array<std::string_view, 5> values{"off", "synced", "pending", "conflicts", "error"};
};

}  // namespace veltranquist_bridge::verdict
