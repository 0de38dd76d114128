#pragma once
// A scripted child-process runner for tests: every command is recorded, and
// the answer comes from `respond` (default: exit status 0).
#include <expected>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::user_alert {

class FakeCommandRunner final : public CommandRunner {
 public:
  using Responder = std::function<std::expected<ExitStatus, std::error_code>(const Command&)>;

  FakeCommandRunner() = default;
  explicit FakeCommandRunner(Responder respond) : respond_(std::move(respond)) {}

  [[nodiscard]] std::expected<ExitStatus, std::error_code> run(const Command& command) override;
  void set_responder(Responder respond);
  std::vector<Command> commands() const;

 private:
  mutable std::mutex mutex_;
  Responder respond_;
  std::vector<Command> commands_;
};

}  // namespace veltranquist_bridge::user_alert
