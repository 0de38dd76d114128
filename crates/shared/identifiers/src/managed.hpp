#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::managed {

VQ_UNCHECKED_ID(ManagedResourceId)
VQ_UNCHECKED_ID(PublicationId)
VQ_UNCHECKED_ID(ResourceRevisionId)
VQ_UNCHECKED_ID(InstallationReceiptId)
VQ_UNCHECKED_ID(ConsumerInstallationId)
VQ_UNCHECKED_ID(NativeSessionId)

}  // namespace veltranquist_identifiers::managed

namespace veltranquist_identifiers {
using managed::ManagedResourceId;
using managed::PublicationId;
using managed::ResourceRevisionId;
using managed::InstallationReceiptId;
using managed::ConsumerInstallationId;
using managed::NativeSessionId;
}  // namespace veltranquist_identifiers
