/*
 * Turns a DocumentFormat into its wire word through the enum table in the header.
 */
#include <veltranquist_provider_contracts/documents/format.hpp>

namespace veltranquist_provider_contracts::documents::format {

std::string_view wire_name(DocumentFormat format) { return veltranquist_json::enum_text(format); }

}  // namespace veltranquist_provider_contracts::documents::format
