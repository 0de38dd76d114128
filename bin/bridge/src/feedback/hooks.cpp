/*
 * Replaces the device headers on a forwarded hook call: removes both, loads the enrolment for the
 * gateway, then sets credential and host together.
 */
#include <veltranquist_bridge/feedback/hooks.hpp>

#include <veltranquist_bridge/feedback/client_kind.hpp>
#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::feedback::hooks {

namespace {
// A header value: visible ASCII, spaces and tabs, no line breaks.
bool header_value(std::string_view v) {
  // Tab is the one control character let through; a line break in the value would end the header
  // early and start another.
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}
}  // namespace

FeedbackResult<> authenticate_forwarded_hook_in(const std::filesystem::path& root, std::string_view gateway_url,
                                                std::optional<std::string_view> host, gateway::http::Headers& headers) {
  headers.remove(kDeviceCredentialHeader);
  headers.remove(kHostHeader);
  auto client = optional_client_kind(host);
  // A host that maps to no client is no error: the call goes on without device evidence.
  if (!client) return {};
  auto enrollment = VQ_TRY(Enrollment::load(root, gateway_url));
  // Checked before either header is set, so a failure leaves neither.
  if (!header_value(enrollment.credential))
    return std::unexpected(FeedbackError::Header{"failed to parse header value"});
  headers.set(std::string(kDeviceCredentialHeader), enrollment.credential);
  headers.set(std::string(kHostHeader), std::string(veltranquist_models::feedback::as_str(*client)));
  return {};
}

FeedbackResult<> authenticate_forwarded_hook(std::string_view gateway_url, std::optional<std::string_view> host,
                                             gateway::http::Headers& headers) {
  auto root = credentials::metadata_root();
  if (!root) {
    // The call below is not reached when the root fails, so the removal is repeated here.
    headers.remove(kDeviceCredentialHeader);
    headers.remove(kHostHeader);
    return std::unexpected(root.error());
  }
  return authenticate_forwarded_hook_in(*root, gateway_url, host, headers);
}

}  // namespace veltranquist_bridge::feedback::hooks
