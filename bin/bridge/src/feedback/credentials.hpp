#pragma once
// The device's feedback enrolment ("device.json" in the feedback folder): the
// gateway origin it enrolled with, the device and consumer the gateway bound it
// to, this installation's id and the device credential. Written compact, 0600,
// always whole by an atomic rename.
#include <filesystem>
#include <string>
#include <string_view>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_identifiers/auth/device.hpp>
#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::feedback::credentials {

using veltranquist_identifiers::ConsumerInstallationId;
using veltranquist_identifiers::DeviceId;
using veltranquist_identifiers::UserId;

// Every device credential of the service begins with these 10 bytes.
inline constexpr std::string_view kDeviceCredentialPrefix = "vqdevcred_";
inline constexpr std::size_t kMaxCredentialBytes = 256;
inline constexpr std::uintmax_t kMaxEnrollmentFileBytes = 4096;
inline constexpr std::string_view kEnrollmentFile = "device.json";

// True for a text that begins with the prefix and is at most 256 bytes.
bool credential_well_formed(std::string_view credential);

// scheme://host[:port] of an https gateway, or of an http one on a loopback host.
class GatewayOrigin {
 public:
  [[nodiscard]] static FeedbackResult<GatewayOrigin> parse(std::string_view url);

  const std::string& as_str() const noexcept { return text_; }
  friend bool operator==(const GatewayOrigin&, const GatewayOrigin&) = default;

  GatewayOrigin() = default;  // empty until read

 private:
  explicit GatewayOrigin(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
void vq_json_read(veltranquist_json::tag<GatewayOrigin>, const veltranquist_json::Value& v, GatewayOrigin& out);
void vq_json_write(veltranquist_json::Writer& w, const GatewayOrigin& o);

struct Enrollment {
  GatewayOrigin gateway;
  DeviceId device_id;
  UserId consumer_id;
  ConsumerInstallationId installation_id;
  std::string credential;  // secret: never logged or shown

  // Checks the credential and the gateway and gives the record a fresh
  // installation id; writes nothing.
  [[nodiscard]] static FeedbackResult<Enrollment> create(std::string_view gateway_url, DeviceId device_id,
                                                         UserId consumer_id, std::string credential);
  // The stored record when it belongs to `gateway_url`'s origin.
  [[nodiscard]] static FeedbackResult<Enrollment> load(const std::filesystem::path& root, std::string_view gateway_url);
  [[nodiscard]] FeedbackResult<> save(const std::filesystem::path& root) const;
  // root / sha256_hex(gateway ":" consumer ":" device) ".json"
  std::filesystem::path outbox_path(const std::filesystem::path& root) const;

  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};
VQ_JSON_RECORD(Enrollment, req("gateway", &Enrollment::gateway), req("device_id", &Enrollment::device_id),
               req("consumer_id", &Enrollment::consumer_id), req("installation_id", &Enrollment::installation_id),
               req("credential", &Enrollment::credential))

// The feedback folder ("feedback" in the metadata folder), or EnrollmentRequired
// when the metadata folder cannot be resolved.
[[nodiscard]] FeedbackResult<std::filesystem::path> metadata_root();

}  // namespace veltranquist_bridge::feedback::credentials

namespace veltranquist_bridge::feedback {
using credentials::Enrollment;
using credentials::GatewayOrigin;
}  // namespace veltranquist_bridge::feedback
