/*
 * Records each command and then answers it with the responder set at that moment, or with a
 * default ExitStatus when there is none.
 */
#include <veltranquist_bridge_testing/user_alert/fake_runner.hpp>

namespace veltranquist_bridge::user_alert {

std::expected<ExitStatus, std::error_code> FakeCommandRunner::run(const Command& command) {
  Responder respond;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    respond = respond_;
  }
  // Called on a copy after the lock is released, so a responder may itself use this runner.
  if (respond) return respond(command);
  return ExitStatus{};
}

void FakeCommandRunner::set_responder(Responder respond) {
  std::lock_guard lock(mutex_);
  respond_ = std::move(respond);
}

std::vector<Command> FakeCommandRunner::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace veltranquist_bridge::user_alert
