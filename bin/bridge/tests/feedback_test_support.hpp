/*
 * Each builder returns a value that agrees with the others, so a test can make one enrolment and
 * one publication and derive from them a receipt with matching ids. The results of the validating
 * factories are dereferenced unchecked, so callers must pass well-formed arguments.
 */
#pragma once
// Builders shared by the feedback tests: enrolments, publications and receipts.
#include <string>

#include <veltranquist_bridge/feedback/outbox.hpp>

namespace veltranquist_bridge::feedback_test {

namespace fbo = feedback::outbox;
namespace rc = veltranquist_models::feedback::receipts;
using veltranquist_models::feedback::ContentDigest;
using veltranquist_models::feedback::EvaluatorClient;

// Sixty-four hex digits, the length of a SHA-256 in text form.
inline const std::string kDigest(64, 'a');

inline feedback::Enrollment enrollment(std::string gateway = "https://gw.example", std::string device = "dev-1",
                                       std::string credential = "vqdevcred_abc") {
  return *feedback::Enrollment::create(gateway, *veltranquist_identifiers::DeviceId::try_new(device),
                                       *veltranquist_identifiers::UserId::try_new("user-1"), std::move(credential));
}

// The revision id follows the generation: generation 3 gives "rev-3". The bundle digest stays the
// same for every generation.
inline fbo::ManagedPublicationRef publication(std::string id, std::string resource = "res",
                                              std::int64_t generation = 1) {
  fbo::ManagedPublicationRef p;
  p.publication_id = fbo::PublicationId(std::move(id));
  p.resource_id = veltranquist_identifiers::ManagedResourceId(std::move(resource));
  p.revision_id = veltranquist_identifiers::ResourceRevisionId("rev-" + std::to_string(generation));
  p.generation = generation;
  p.bundle_digest = *veltranquist_models::bridge::ids::Sha256Digest::try_new(kDigest);
  return p;
}

// A receipt of one canonical file, "SKILL.md".
inline rc::ConsumerReceiptRequest receipt(const feedback::Enrollment& e, const fbo::ManagedPublicationRef& p,
                                          EvaluatorClient host, fbo::UtcDateTime observed) {
  rc::ConsumerReceiptRequest r;
  r.installation_id = e.installation_id;
  r.publication_id = p.publication_id;
  r.resource_id = p.resource_id;
  r.revision_id = p.revision_id;
  r.generation = p.generation;
  // The receipt and the publication hold different digest types, so the value passes through its
  // text form.
  r.bundle_digest = *ContentDigest::try_from(p.bundle_digest.as_str());
  r.host = host;
  r.observed_at = observed;
  rc::FileReadback f;
  // The file names the same revision as the receipt around it; a test of a mismatch has to change
  // one of them afterwards.
  f.revision_id = p.revision_id;
  f.path = "SKILL.md";
  f.digest = *ContentDigest::try_from(kDigest);
  r.files = {f};
  return r;
}

}  // namespace veltranquist_bridge::feedback_test
