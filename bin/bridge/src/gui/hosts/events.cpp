/*
 * Holds the parts of HostUiEvent that need the complete types of its cases, together with the two
 * functions that post a host event or a sync request to the UI event queue.
 */
#include <veltranquist_bridge/gui/hosts/events.hpp>

#include <veltranquist_bridge/gui/case_table.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>

namespace veltranquist_bridge::gui::hosts::events {

// The report arrives by value and is boxed here, where its type is complete.
HostUiEvent::UnattendedRepairFinished::UnattendedRepairFinished(HostKind host_id, integration::reapply::Report report)
    : host_id(host_id), report(std::move(report)) {}

HostUiEvent::HostUiEvent(ErasedCase c) : value(build_case<Value>(c)) {}
HostUiEvent::HostUiEvent(HostUiEvent&&) noexcept = default;
HostUiEvent& HostUiEvent::operator=(HostUiEvent&&) noexcept = default;
HostUiEvent::~HostUiEvent() = default;

// The names must stand in the order of the Value variant, as the active index picks one: index 1
// is ProbeFailed. A case added at the end without a name would still compile and return an empty
// string.
std::string_view HostUiEvent::kind() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Value>> names{
      "RestartRequested",         "ProbeFailed",
      "ProbeRequested",           "ProbeFinished",
      "ProfileGenerateRequested", "ProfileGenerateFinished",
      "ProfileInstallRequested",  "ProfileInstallFinished",
      "ProxyProbeRequested",      "ProxyProbeFinished",
      "ModelFilterSetRequested",  "ModelFilterSetFinished",
      "EnabledSetRequested",      "EnabledSetFinished",
      "UnattendedRepairFinished", "PersonalKeyRequested",
      "PersonalKeyFinished"};
  return names[value.index()];
}

void send_host_event(const UiEventProxy& events, HostUiEvent event) { events.send_event(std::move(event)); }

void request_sync(const UiEventProxy& events) { events.send_event(UiEvent::SyncRequested{std::nullopt}); }

}  // namespace veltranquist_bridge::gui::hosts::events
