// `comms-drain`: the answer to an agent's prompt hook. This build keeps no
// session inbox, so there is never anything to drain.
#include <veltranquist_bridge/cli/command.hpp>

namespace veltranquist_bridge::cli::comms_drain {

ExitStatus cmd_comms_drain(const Invocation&) { return ExitStatus::Ok; }

}  // namespace veltranquist_bridge::cli::comms_drain
