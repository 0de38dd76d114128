#pragma once
// The desktop's set-up steps run on the runtime's blocking pool: a step's
// set-up error becomes the desktop's `Auth` error, and a step that throws ends
// as "task join: {}". The coroutine is compiled once, in blocking.cpp, so a
// caller pays for no Asio here.
#include <expected>
#include <functional>
#include <utility>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::auth::blocking {

using Outcome = std::expected<void, GuiError>;

// A set-up step whose value is dropped: only whether it failed, and why (the
// value is dropped once, in blocking.cpp, so a caller compiles no conversion).
class SetupStep {
 public:
  using Done = ::veltranquist_bridge::auth::setup::Result<::veltranquist_bridge::auth::setup::PathLayout>;

  // Implicit, so a caller hands over its lambda as it is.
  template <class F>
  SetupStep(F step)  // NOLINT(google-explicit-constructor)
      : run_(std::move(step)) {}

  Done operator()() { return run_(); }

 private:
  std::move_only_function<Done()> run_;
};

runtime::Task<Outcome> run_setup(BridgeContext& context, SetupStep step);

}  // namespace veltranquist_bridge::gui::handlers::auth::blocking
