/*
 * Brings the two uninstall calls to one signature, so that run_removal can take either as a
 * function pointer. A failed report becomes a GuiError, a finished one a list of texts.
 * finish_device_reset takes an empty list as success.
 */
#include <veltranquist_bridge/gui/handlers/purge/removal.hpp>

#include <veltranquist_bridge/install/uninstall.hpp>
#include <veltranquist_bridge/integration/uninstall.hpp>

namespace veltranquist_bridge::gui::handlers::purge {

std::expected<std::vector<std::string>, GuiError> disconnect_device(BridgeContext& context) {
  auto report = integration::uninstall::uninstall(false, context);
  if (!report) return std::unexpected(GuiError(std::move(report.error())));
  return std::move(report->warnings);
}

std::expected<std::vector<std::string>, GuiError> purge_device(BridgeContext& context) {
  auto report = integration::uninstall::purge_device(context);
  if (!report) return std::unexpected(GuiError(std::move(report.error())));
  return report->leftovers();
}

}  // namespace veltranquist_bridge::gui::handlers::purge
