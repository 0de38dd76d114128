#pragma once
// The per-agent requests and job results, each wrapped in `UiEvent::Host`.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/event_parts.hpp>
#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/personal_keys.hpp>
#include <veltranquist_bridge/gui/hosts/probe_seq.hpp>
#include <veltranquist_bridge/wire/ipc/bridge_error.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>
#include <veltranquist_models/bridge/host.hpp>

// The results the events carry, built and read only where their headers are.
namespace veltranquist_bridge::integration::host_app {
struct HostAppSnapshot;
struct GeneratedProfile;
}  // namespace veltranquist_bridge::integration::host_app
namespace veltranquist_bridge::integration::reapply {
struct Report;
}
namespace veltranquist_bridge::proxy_probe {
struct ProxyHealth;
}

namespace veltranquist_bridge::gui::hosts::events {

using handlers::personal_keys::PersonalKeyOp;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppSnapshot;
using state::ProbeSeq;
using veltranquist_models::HostKind;
using wire::ipc::ReplyTarget;

// Tick: the housekeeping's and the first-use flow's periodic probes; Manual:
// a page request or a follow-up after an install, a restart or a repair.
enum class ProbeCause : std::uint8_t { Tick, Manual };

// A profile install's result.
struct ProfileInstallOutcome {
  std::string path;
  std::vector<std::string> warnings;
};

struct HostUiEvent {
  using Reply = std::optional<ReplyTarget>;

  struct RestartRequested {
    HostKind host_id;
    Reply reply_to;
  };
  struct ProbeFailed {
    std::optional<std::pair<HostKind, ProbeSeq>> host_id;  // none: the proxy probe failed
    std::string error;
    Reply reply_to;
  };
  struct ProbeRequested {
    HostKind host_id;
    ProbeCause cause = ProbeCause::Tick;
    Reply reply_to;
  };
  struct ProbeFinished {
    HostKind host_id;
    ProbeSeq seq = 0;
    ProbeCause cause = ProbeCause::Tick;
    Boxed<HostAppSnapshot> snapshot;  // empty when the probe found nothing
    Reply reply_to;
  };
  struct ProfileGenerateRequested {
    HostKind host_id;
    Reply reply_to;
  };
  struct ProfileGenerateFinished {
    HostKind host_id;
    std::expected<Boxed<GeneratedProfile>, SharedGuiError> result;
    Reply reply_to;
  };
  struct ProfileInstallRequested {
    HostKind host_id;
    std::string path;
    Reply reply_to;
  };
  struct ProfileInstallFinished {
    HostKind host_id;
    std::expected<ProfileInstallOutcome, SharedGuiError> result;
    Reply reply_to;
  };
  struct ProxyProbeRequested {
    Reply reply_to;
  };
  struct ProxyProbeFinished {
    Boxed<proxy_probe::ProxyHealth> health;
    Reply reply_to;
  };
  struct ModelFilterSetRequested {
    HostKind host_id;
    std::optional<std::vector<std::string>> protocols;  // none clears the filter
    Reply reply_to;
  };
  struct ModelFilterSetFinished {
    HostKind host_id;
    std::expected<void, SharedGuiError> result;
    Reply reply_to;
  };
  struct EnabledSetRequested {
    HostKind host_id;
    bool enabled = false;
    Reply reply_to;
  };
  struct EnabledSetFinished {
    HostKind host_id;
    bool enabled = false;
    std::expected<void, SharedGuiError> result;
    Reply reply_to;
  };
  struct UnattendedRepairFinished {
    UnattendedRepairFinished(HostKind host_id, integration::reapply::Report report);
    HostKind host_id;
    Boxed<integration::reapply::Report> report;
  };
  struct PersonalKeyRequested {
    PersonalKeyOp op;
    Reply reply_to;
  };
  struct PersonalKeyFinished {
    std::expected<boost::json::value, wire::ipc::BridgeError> result;
    bool resync = false;
    Reply reply_to;
  };

  using Value =
      std::variant<RestartRequested, ProbeFailed, ProbeRequested, ProbeFinished, ProfileGenerateRequested,
                   ProfileGenerateFinished, ProfileInstallRequested, ProfileInstallFinished, ProxyProbeRequested,
                   ProxyProbeFinished, ModelFilterSetRequested, ModelFilterSetFinished, EnabledSetRequested,
                   EnabledSetFinished, UnattendedRepairFinished, PersonalKeyRequested, PersonalKeyFinished>;

  template <CaseOf<Value> Case>
  HostUiEvent(Case c)  // NOLINT(google-explicit-constructor)
      : HostUiEvent(erase_case<Value>(c)) {}
  // Defined once, beside the cases' types, rather than in every file that passes an event on.
  HostUiEvent(HostUiEvent&&) noexcept;
  HostUiEvent& operator=(HostUiEvent&&) noexcept;
  ~HostUiEvent();

  // The variant's name ("ProbeRequested").
  std::string_view kind() const;

  Value value;

 private:
  explicit HostUiEvent(ErasedCase c);
};

// Posts the event wrapped as the UI event's `Host` case. Defined beside the
// cases, so a job that reports back needs none of the UI event's other cases.
void send_host_event(const UiEventProxy& events, HostUiEvent event);
// Asks for a sync run (the UI event's `SyncRequested`), so the agents' files
// follow a change a per-agent handler made; defined there for the same reason.
void request_sync(const UiEventProxy& events);

}  // namespace veltranquist_bridge::gui::hosts::events

namespace veltranquist_bridge::gui::hosts {
using events::HostUiEvent;
using events::ProbeCause;
using events::request_sync;
using events::send_host_event;
}  // namespace veltranquist_bridge::gui::hosts
