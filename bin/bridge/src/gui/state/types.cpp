#include <veltranquist_bridge/gui/state/types.hpp>

// The snapshot's members are many closed variants and optionals: their copies,
// moves and destructors are built here once rather than in every file that
// takes a snapshot.
namespace veltranquist_bridge::gui::state::types {

GatewayProbeOutcome::GatewayProbeOutcome() = default;
GatewayProbeOutcome::GatewayProbeOutcome(const GatewayProbeOutcome&) = default;
GatewayProbeOutcome::GatewayProbeOutcome(GatewayProbeOutcome&&) noexcept = default;
GatewayProbeOutcome& GatewayProbeOutcome::operator=(const GatewayProbeOutcome&) = default;
GatewayProbeOutcome& GatewayProbeOutcome::operator=(GatewayProbeOutcome&&) noexcept = default;
GatewayProbeOutcome::~GatewayProbeOutcome() = default;

AppStateSnapshot::AppStateSnapshot() = default;
AppStateSnapshot::AppStateSnapshot(const AppStateSnapshot&) = default;
AppStateSnapshot::AppStateSnapshot(AppStateSnapshot&&) noexcept = default;
AppStateSnapshot& AppStateSnapshot::operator=(const AppStateSnapshot&) = default;
AppStateSnapshot& AppStateSnapshot::operator=(AppStateSnapshot&&) noexcept = default;
AppStateSnapshot::~AppStateSnapshot() = default;

}  // namespace veltranquist_bridge::gui::state::types
