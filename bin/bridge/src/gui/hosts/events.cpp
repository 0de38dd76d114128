#include <veltranquist_bridge/gui/hosts/events.hpp>

namespace veltranquist_bridge::gui::hosts::events {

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

}  // namespace veltranquist_bridge::gui::hosts::events
