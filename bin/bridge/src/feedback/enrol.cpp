// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/feedback/enrol.hpp>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

namespace veltranquist_bridge::feedback::enrol {

// The newline between the ids keeps pairs such as "ab", "c" and "a", "bc" apart. The same pair
// always gives the same fingerprint, so a repeated enrolment presents the same device.
std::string device_fingerprint(std::string_view install_id, std::string_view user_id) {
  std::string text = "veltranquist-bridge-device/v1\n";
  text += install_id;
  text += '\n';
  text += user_id;
  return hash::sha256_hex(text);
}

FeedbackResult<std::optional<Enrollment>> previous_enrolment(const std::filesystem::path& root,
                                                             std::string_view gateway_url) {
  auto loaded = Enrollment::load(root, gateway_url);
  if (loaded) return std::optional<Enrollment>(std::move(*loaded));
  // Only these two errors mean there is nothing to keep. A storage or data error is passed on, so
  // a record that could not be read is not replaced by a new enrolment.
  if (loaded.error().is<FeedbackError::EnrollmentRequired>() || loaded.error().is<FeedbackError::ForeignScope>())
    return std::optional<Enrollment>{};
  return std::unexpected(loaded.error());
}

// Without a match on both ids, `fresh` keeps the id that `create` generated.
void keep_installation(Enrollment& fresh, const std::optional<Enrollment>& previous) {
  if (previous && previous->consumer_id == fresh.consumer_id && previous->device_id == fresh.device_id)
    fresh.installation_id = previous->installation_id;
}

// `root`, `bearer` and `input` are held by value in the coroutine frame across the await; `client`
// is a reference and must outlive the task.
runtime::Task<FeedbackResult<Enrollment>> enroll_device_in(std::filesystem::path root,
                                                           const gateway::GatewayClient& client, std::string bearer,
                                                           DeviceEnrolmentInput input) {
  // Read before the gateway is asked, so an unreadable record stops the enrolment with nothing
  // sent. It is read even when forced, because the installation id may carry over.
  auto previous = previous_enrolment(root, client.base());
  if (!previous) co_return std::unexpected(previous.error());
  if (*previous && !input.force && (*previous)->consumer_id.as_str() == input.user_id) co_return **previous;
  veltranquist_models::bridge::gateway::SelfEnrollRequest request{device_fingerprint(input.install_id, input.user_id),
                                                                  input.label.value_or("bridge")};
  auto answer = co_await client.enroll_device(std::move(bearer), std::move(request));
  if (!answer)
    co_return std::unexpected(
        FeedbackError::Enrolment{std::make_shared<const gateway::GatewayError>(std::move(answer.error()))});
  // The ids come from the gateway's answer, not from `input`.
  auto fresh = Enrollment::create(client.base(), std::move(answer->device_id), std::move(answer->consumer_id),
                                  std::move(answer->credential));
  if (!fresh) co_return std::unexpected(fresh.error());
  keep_installation(*fresh, *previous);
  // The folder is made only once the answer has passed its checks, and before `save`, which writes
  // into it.
  if (auto made = fsutil::create_dir_all_mode_0700(root); !made)
    co_return std::unexpected(FeedbackError::storage(root, made.error()));
  if (auto saved = fresh->save(root); !saved) co_return std::unexpected(saved.error());
  co_return std::move(*fresh);
}

runtime::Task<FeedbackResult<Enrollment>> enroll_device(const gateway::GatewayClient& client, std::string bearer,
                                                        DeviceEnrolmentInput input) {
  // Resolved first, so without a folder to store the credential in no request goes out.
  auto root = credentials::metadata_root();
  if (!root) co_return std::unexpected(root.error());
  co_return co_await enroll_device_in(std::move(*root), client, std::move(bearer), std::move(input));
}

}  // namespace veltranquist_bridge::feedback::enrol
