/*
 * Gives the two argument records shared by several handlers a plain function each, so their
 * reading template is instantiated here.
 */
#include <veltranquist_bridge/gui/command/args.hpp>

namespace veltranquist_bridge::gui::command::args {

std::expected<HostIdArgs, BridgeError> host_id_args(const boost::json::value& args) { return read<HostIdArgs>(args); }

std::expected<PersonalKeyArgs, BridgeError> personal_key_args(const boost::json::value& args) {
  return read<PersonalKeyArgs>(args);
}

}  // namespace veltranquist_bridge::gui::command::args
