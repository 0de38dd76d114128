#include <veltranquist_bridge/wire/profile.hpp>

#include <exception>

#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::wire::profile {

std::expected<boost::json::value, ipc::BridgeError> reply_value(const ProfileView& view) {
  try {
    auto parsed = veltranquist_json::parse_raw(veltranquist_json::to_string(view));
    if (parsed) return std::move(*parsed);
    return std::unexpected(ipc::BridgeError::from_error_in(ipc::ErrorScope::Internal, ipc::ErrorCode::Internal,
                                                           "reply encode failed", parsed.error()));
  } catch (const std::exception& e) {
    return std::unexpected(ipc::BridgeError(ipc::ErrorScope::Internal, ipc::ErrorCode::Internal,
                                            std::string("reply encode failed: ") + e.what()));
  }
}

}  // namespace veltranquist_bridge::wire::profile
