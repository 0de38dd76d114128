/*
 * Stands in for running external tools: one runner records each call and answers from a test's
 * function, the other refuses every program.
 */
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>

namespace veltranquist_bridge::config::store::tools {

ToolResult FakeToolRunner::run(const std::string& program, const std::vector<std::string>& args) {
  Responder respond;
  Call call{program, args};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // Copied under the lock but called after its release, so a responder may itself use calls() or
    // set_responder without deadlocking.
    respond = respond_;
  }
  if (!respond) return ToolOutput{};
  return respond(call);
}

void FakeToolRunner::set_responder(Responder respond) {
  std::lock_guard lock(mutex_);
  respond_ = std::move(respond);
}

std::vector<FakeToolRunner::Call> FakeToolRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

ToolResult UnavailableToolRunner::run(const std::string& program, const std::vector<std::string>&) {
  return std::unexpected(tool_unavailable(program));
}

}  // namespace veltranquist_bridge::config::store::tools
