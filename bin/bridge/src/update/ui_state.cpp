/*
 * Builds, copies, moves, destroys and compares the user interface's update state by passing each
 * operation on to the variant that holds its phase.
 */
#include <veltranquist_bridge/update/ui_state.hpp>

namespace veltranquist_bridge::update {

// The variant starts in its first alternative, Unknown, so the order of the phases matters here.
UpdateUiState::UpdateUiState() = default;
UpdateUiState::UpdateUiState(Unknown p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Current p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Available p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Downloading p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Installing p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Ready p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(Failed p) : phase_(std::move(p)) {}
UpdateUiState::UpdateUiState(const UpdateUiState&) = default;
UpdateUiState::UpdateUiState(UpdateUiState&&) noexcept = default;
UpdateUiState& UpdateUiState::operator=(const UpdateUiState&) = default;
UpdateUiState& UpdateUiState::operator=(UpdateUiState&&) noexcept = default;
UpdateUiState::~UpdateUiState() = default;

// Equal means the same phase with equal fields: Downloading at 40 percent differs from 41.
bool operator==(const UpdateUiState&, const UpdateUiState&) = default;

}  // namespace veltranquist_bridge::update
