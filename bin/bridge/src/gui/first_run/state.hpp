#pragma once
// Progress of the first-use set-up run, held in the application state.
#include <veltranquist_bridge/wire/status.hpp>

namespace veltranquist_bridge::gui::first_run::state {
using veltranquist_models::HostKind;
using wire::status::FirstRunHost;
using wire::status::FirstRunPhase;
using wire::status::FirstRunState;
using wire::status::is_terminal;
using wire::status::StepStatus;
}  // namespace veltranquist_bridge::gui::first_run::state

namespace veltranquist_bridge::gui::first_run {
using state::FirstRunHost;
using state::FirstRunPhase;
using state::FirstRunState;
using state::StepStatus;
}  // namespace veltranquist_bridge::gui::first_run
