#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/store/tools.hpp>

namespace veltranquist_bridge::config::store::tools {

// A scripted runner for tests: answers come from `respond` (default: exit status 0,
// no output); every call is recorded.
class FakeToolRunner final : public ToolRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  using Responder = std::function<ToolResult(const Call&)>;

  FakeToolRunner() = default;
  explicit FakeToolRunner(Responder respond) : respond_(std::move(respond)) {}

  [[nodiscard]] ToolResult run(const std::string& program, const std::vector<std::string>& args) override;

  void set_responder(Responder respond);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  Responder respond_;
  std::vector<Call> calls_;
};

// A system without any of the tools: every run reports the tool as unavailable.
class UnavailableToolRunner final : public ToolRunner {
 public:
  [[nodiscard]] ToolResult run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace veltranquist_bridge::config::store::tools
