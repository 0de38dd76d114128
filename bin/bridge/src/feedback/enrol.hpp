#pragma once
// Self-enrolment: with the signed-in user's bearer the bridge asks the gateway
// to enrol this device and stores the device credential it gets back. Async
// code only.
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}

namespace veltranquist_bridge::feedback::enrol {

struct DeviceEnrolmentInput {
  std::optional<std::string> label;  // "bridge" when none
  std::string install_id;
  std::string user_id;
  bool force = false;  // false: a stored enrolment of this gateway and user is kept
};

// sha256_hex of "veltranquist-bridge-device/v1\n{install id}\n{user id}"
std::string device_fingerprint(std::string_view install_id, std::string_view user_id);

// The stored enrolment of this gateway; none when there is none or it belongs
// to another gateway.
[[nodiscard]] FeedbackResult<std::optional<Enrollment>> previous_enrolment(const std::filesystem::path& root,
                                                                           std::string_view gateway_url);

// A new enrolment keeps the installation id of the previous one when the
// gateway hands back the same device and consumer.
void keep_installation(Enrollment& fresh, const std::optional<Enrollment>& previous);

// Enrols into `root` (the feedback folder) against the client's gateway.
runtime::Task<FeedbackResult<Enrollment>> enroll_device_in(std::filesystem::path root,
                                                           const gateway::GatewayClient& client, std::string bearer,
                                                           DeviceEnrolmentInput input);
// The same, into the feedback folder of this user.
runtime::Task<FeedbackResult<Enrollment>> enroll_device(const gateway::GatewayClient& client, std::string bearer,
                                                        DeviceEnrolmentInput input);

}  // namespace veltranquist_bridge::feedback::enrol
