#pragma once
// Every input of the desktop application as one event: menu items, window
// requests, page requests, background results, timer decisions and the
// termination signal. Any thread posts them through `UiEventProxy`; the main
// thread takes them in order and dispatches them one at a time.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/event_parts.hpp>
#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/gui/state/cancel_scope.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/validate/report.hpp>
#include <veltranquist_bridge/wire/codes.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>
#include <veltranquist_identifiers/mcp.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::profile {
struct ProfileView;
}

// The results the events carry, built and read only where their headers are.
namespace veltranquist_bridge::sync::summary {
struct SyncSummary;
}
namespace veltranquist_bridge::update {
class UpdateUiState;
}
namespace veltranquist_bridge::gui::state::types {
struct GatewayProbeOutcome;
}

namespace veltranquist_bridge::gui::events {

using hosts::HostUiEvent;
using proxy::mcp_probe::McpServerAuth;
using veltranquist_models::HostKind;
using wire::ipc::ReplyTarget;

// What the update installer reports back.
struct InstalledUpdate {
  std::string version;
  std::string path;
  friend bool operator==(const InstalledUpdate&, const InstalledUpdate&) = default;
};
VQ_JSON_RECORD(InstalledUpdate, req("version", &InstalledUpdate::version), req("path", &InstalledUpdate::path))

template <class T>
using JobResult = std::expected<T, SharedGuiError>;

// A job's value, boxed; the error as it is. Used where the value's type is complete.
template <class T>
JobResult<Boxed<T>> boxed(JobResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Boxed<T>(std::move(*result));
}

struct UiEvent {
  // Present when a page request waits for the answer.
  using Reply = std::optional<ReplyTarget>;

  struct OpenSettings {};
  struct OpenDeviceAction {
    wire::DeviceAction action;
  };
  struct SyncRequested {
    Reply reply_to;
  };
  struct ValidateRequested {
    Reply reply_to;
  };
  struct OpenConfigFolder {};
  struct RevealApplication {};
  struct OpenLogDirectory {
    Reply reply_to;
  };
  struct ProxySecretResetRequested {
    Reply reply_to;
  };
  struct ConfigDirRepairRequested {
    Reply reply_to;
  };
  struct ConfigDirRepairFinished {
    JobResult<std::string> result;
    Reply reply_to;
  };
  struct ExportDiagnosticBundle {
    Reply reply_to;
  };
  struct FocusWindow {};
  struct LoginRequested {
    ids::BearerToken token;  // never logged
    std::optional<std::string> gateway;
    Reply reply_to;
  };
  struct SessionLoginRequested {
    std::optional<std::string> gateway;
    bool keep_signed_in = false;
    Reply reply_to;
  };
  struct LogoutRequested {
    Reply reply_to;
  };
  struct PurgeRequested {
    Reply reply_to;
  };
  struct DisconnectRequested {
    Reply reply_to;
  };
  struct CredentialRejected {
    std::string reason;
  };
  struct SetGatewayRequested {
    std::string url;  // as the page sent it
    Reply reply_to;
  };
  struct GatewayProbeRequested {
    Reply reply_to;
  };
  struct McpAuthProbeRequested {
    std::optional<veltranquist_identifiers::McpServerId> server_id;  // none: every server
    Reply reply_to;
  };
  struct Quit {};
  struct SyncStarted {};
  struct SyncStep {
    progress::SyncProgress progress;
  };
  struct SyncFinished {
    SyncFinished(JobResult<sync::summary::SyncSummary> result, Reply reply_to);
    JobResult<Boxed<sync::summary::SyncSummary>> result;
    Reply reply_to;
  };
  struct ValidateFinished {
    validate::report::ValidationReport report;
    Reply reply_to;
  };
  struct LoginFinished {
    JobResult<void> result;
    Reply reply_to;
  };
  struct SessionLoginFinished {
    JobResult<void> result;
    Reply reply_to;
  };
  struct LogoutFinished {
    JobResult<void> result;
    Reply reply_to;
  };
  struct PurgeFinished {
    JobResult<std::vector<std::string>> result;
    Reply reply_to;
  };
  struct DisconnectFinished {
    JobResult<std::vector<std::string>> result;
    Reply reply_to;
  };
  struct SetGatewayFinished {
    JobResult<void> result;
    Reply reply_to;
  };
  struct GatewayProbeFinished {
    GatewayProbeFinished() = default;
    GatewayProbeFinished(std::optional<state::types::GatewayProbeOutcome> outcome, Reply reply_to);
    std::optional<Boxed<state::types::GatewayProbeOutcome>> outcome;  // none: the probe was cancelled
    Reply reply_to;
  };
  struct McpAuthProbeFinished {
    struct All {
      std::vector<McpServerAuth> results;
    };
    // None when the requested server is not a managed one.
    struct One {
      std::optional<McpServerAuth> result;
    };
    std::variant<All, One> results;
    Reply reply_to;
  };
  struct StateRefreshed {};
  struct ProfileFetchRequested {
    Reply reply_to;
  };
  struct ProfileFetchFinished {
    JobResult<std::shared_ptr<const wire::profile::ProfileView>> result;
    Reply reply_to;
  };
  struct UpdateCheckRequested {
    Reply reply_to;
  };
  struct UpdateCheckFinished {
    UpdateCheckFinished(JobResult<update::UpdateUiState> result, Reply reply_to, bool automatic = false);
    JobResult<Boxed<update::UpdateUiState>> result;
    Reply reply_to;
    bool automatic = false;
  };
  struct UpdateInstallRequested {
    Reply reply_to;
  };
  struct UpdateInstallFinished {
    JobResult<InstalledUpdate> result;
    Reply reply_to;
  };
  struct UpdateProgress {
    std::string version;
    std::uint8_t percent = 0;
  };
  struct UpdateRestartRequested {};
  struct AutostartToggleRequested {};
  struct SettingsReadRequested {
    Reply reply_to;
  };
  struct AgentUninstall {
    HostKind host_id;
    Reply reply_to;
  };
  struct AgentOpenConfig {
    HostKind host_id;
    Reply reply_to;
  };
  struct AgentOpen {
    HostKind host_id;
    Reply reply_to;
  };
  struct AgentEnrol {
    HostKind host_id;
    Reply reply_to;
  };
  struct SetupComplete {};
  struct FirstRunStart {};
  struct Host {
    HostUiEvent event;
  };
  struct IpcInbound {
    std::string text;  // as the page posted it
  };
  struct IpcEmit {
    std::string_view channel;  // static text
    Boxed<boost::json::value> payload;
  };
  struct ProxyStatsTick {};
  struct CancelInFlight {
    std::optional<state::CancelScope> scope;  // none: everything
    Reply reply_to;
  };

  using Value =
      std::variant<OpenSettings, OpenDeviceAction, SyncRequested, ValidateRequested, OpenConfigFolder,
                   RevealApplication, OpenLogDirectory, ProxySecretResetRequested, ConfigDirRepairRequested,
                   ConfigDirRepairFinished, ExportDiagnosticBundle, FocusWindow, LoginRequested, SessionLoginRequested,
                   LogoutRequested, PurgeRequested, DisconnectRequested, CredentialRejected, SetGatewayRequested,
                   GatewayProbeRequested, McpAuthProbeRequested, Quit, SyncStarted, SyncStep, SyncFinished,
                   ValidateFinished, LoginFinished, SessionLoginFinished, LogoutFinished, PurgeFinished,
                   DisconnectFinished, SetGatewayFinished, GatewayProbeFinished, McpAuthProbeFinished, StateRefreshed,
                   ProfileFetchRequested, ProfileFetchFinished, UpdateCheckRequested, UpdateCheckFinished,
                   UpdateInstallRequested, UpdateInstallFinished, UpdateProgress, UpdateRestartRequested,
                   AutostartToggleRequested, SettingsReadRequested, AgentUninstall, AgentOpenConfig, AgentOpen,
                   AgentEnrol, SetupComplete, FirstRunStart, Host, IpcInbound, IpcEmit, ProxyStatsTick, CancelInFlight>;
  static_assert(std::variant_size_v<Value> == 56);

  template <CaseOf<Value> Case>
  UiEvent(Case c)  // NOLINT(google-explicit-constructor)
      : UiEvent(erase_case<Value>(c)) {}
  UiEvent(HostUiEvent e);  // NOLINT(google-explicit-constructor)
  // A per-agent case is posted wrapped in `Host`.
  template <CaseOf<HostUiEvent::Value> HostCase>
  UiEvent(HostCase c)  // NOLINT(google-explicit-constructor)
      : UiEvent(HostUiEvent(std::move(c))) {}
  // Defined once, beside the cases' types, rather than in every file that passes an event on.
  UiEvent(UiEvent&&) noexcept;
  UiEvent& operator=(UiEvent&&) noexcept;
  ~UiEvent();

  // The variant's name ("SyncRequested"), for log events.
  std::string_view kind() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(std::addressof(value));
  }
  template <class T>
  T* as() {
    return std::get_if<T>(std::addressof(value));
  }

  // The case, on the heap and owned by this event for its whole life: held by
  // value, the variant would be instantiated (every case's traits weighed) in
  // every file that only posts or passes events on. A move gives the new event
  // storage of its own, so a moved-from event still holds a (moved-from) case.
  Value& value;

 private:
  explicit UiEvent(ErasedCase c);
};

// The queue every proxy shares; held only to push one event or take them all.
class EventQueue {
 public:
  void push(UiEvent event);
  // Every queued event, oldest first; the queue is left empty.
  std::deque<UiEvent> take_all();

 private:
  std::mutex mutex_;
  std::deque<UiEvent> events_;
};

}  // namespace veltranquist_bridge::gui::events

namespace veltranquist_bridge::gui {
using events::EventQueue;
using events::InstalledUpdate;
using events::UiEvent;
using events::UiEventProxy;
}  // namespace veltranquist_bridge::gui
