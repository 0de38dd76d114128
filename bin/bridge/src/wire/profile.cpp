/*
 * Compiles the profile reply's encoding in one place by passing the view to the shared IPC
 * encoder, whose error is returned unchanged.
 */
#include <veltranquist_bridge/wire/profile.hpp>

#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::wire::profile {

std::expected<boost::json::value, ipc::BridgeError> reply_value(const ProfileView& view) {
  return ipc::reply_value(view);
}

}  // namespace veltranquist_bridge::wire::profile
