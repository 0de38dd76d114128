/*
 * Supplies an update gate that refuses every begin call whatever its trigger, along with the
 * message texts for refusals.
 */
#include <veltranquist_bridge/install/update_gate.hpp>

namespace veltranquist_bridge::install::update_gate {

std::string Skipped::message() const {
  switch (why) {
    // The only case that shows reason; the other two have fixed texts.
    case Why::PolicyOff: return "automatic updates are off: " + reason;
    case Why::Recent: return "an automatic update was attempted recently";
    case Why::Running: return "an automatic update is already running";
  }
  // Reached only if why matches none of the cases.
  return {};
}

namespace {

class NoSelfUpdate final : public UpdateGate {
 public:
  std::expected<std::unique_ptr<Permit>, Skipped> begin(Trigger) override {
    return std::unexpected(Skipped{Skipped::Why::PolicyOff, "self-update is not part of this build"});
  }
};

}  // namespace

std::shared_ptr<UpdateGate> gate_of_this_build() { return std::make_shared<NoSelfUpdate>(); }

}  // namespace veltranquist_bridge::install::update_gate
