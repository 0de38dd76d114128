#pragma once
// `doctor`: one line per check and a summary.
#include <string>
#include <vector>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli::doctor {

// One doctor check result.
struct CheckResult {
  enum class Level { Ok, Warn, Fail };
  Level level;
  std::string name;
  std::string detail;
};

// "[OK  ] name...(28) detail\n" per check, then the summary line.
std::string render_doctor(const std::vector<CheckResult>& checks);
std::vector<CheckResult> doctor_checks(const BridgeContext& ctx);

}  // namespace veltranquist_bridge::cli::doctor
