/*
 * Defines the managed-resource identifiers, none of which checks its text. ConsumerInstallationId
 * is written out by hand because it adds generate, which the macro has no place for.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::managed {

VQ_UNCHECKED_ID(ManagedResourceId)
VQ_UNCHECKED_ID(PublicationId)
VQ_UNCHECKED_ID(ResourceRevisionId)
VQ_UNCHECKED_ID(InstallationReceiptId)
// A random version-4 UUID in lower-case hyphenated form.
class ConsumerInstallationId : public ::veltranquist_identifiers::UncheckedId<ConsumerInstallationId> {
 public:
  static constexpr std::string_view type_name = "ConsumerInstallationId";
  ConsumerInstallationId() = default;
  // Takes any text as it is; only generate ensures the UUID form.
  explicit ConsumerInstallationId(std::string text) { text_ = std::move(text); }
  static ConsumerInstallationId generate();
};
// A class written without the macro needs this line for its JSON reader and writer.
VQ_ID_JSON(ConsumerInstallationId, read_unchecked)
VQ_UNCHECKED_ID(NativeSessionId)

}  // namespace veltranquist_identifiers::managed

namespace veltranquist_identifiers {
using managed::ConsumerInstallationId;
using managed::InstallationReceiptId;
using managed::ManagedResourceId;
using managed::NativeSessionId;
using managed::PublicationId;
using managed::ResourceRevisionId;
}  // namespace veltranquist_identifiers
