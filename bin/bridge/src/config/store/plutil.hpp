#pragma once
// The property-list converter the managed-preferences readers run, as the
// bridge's own stand-in: "/usr/bin/plutil -convert json -o - {file}" reads the
// XML property list and prints it as compact JSON; it fails the way the tool
// does (exit status 1, the reason on standard error) for a file it cannot read
// or a value JSON cannot hold (dates, data). Every other program is unavailable.
#include <veltranquist_bridge/config/store/tools.hpp>

namespace veltranquist_bridge::config::store::tools {

class PlutilStandIn final : public ToolRunner {
 public:
  [[nodiscard]] ToolResult run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace veltranquist_bridge::config::store::tools
