#pragma once
// The managed publication a plugin, skill or rule was installed from. Also stored
// by the feedback outbox, so that installation receipts can name what was installed.
#include <cstdint>

#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct ManagedPublicationRef {
  veltranquist_identifiers::PublicationId publication_id;
  veltranquist_identifiers::ManagedResourceId resource_id;
  veltranquist_identifiers::ResourceRevisionId revision_id;
  std::int64_t generation = 0;
  ids::Sha256Digest bundle_digest;

  friend bool operator==(const ManagedPublicationRef&, const ManagedPublicationRef&) = default;
};
VQ_JSON_RECORD(ManagedPublicationRef, req("publication_id", &ManagedPublicationRef::publication_id),
               req("resource_id", &ManagedPublicationRef::resource_id),
               req("revision_id", &ManagedPublicationRef::revision_id),
               req("generation", &ManagedPublicationRef::generation),
               req("bundle_digest", &ManagedPublicationRef::bundle_digest))

}  // namespace veltranquist_models::bridge::manifest::entries
