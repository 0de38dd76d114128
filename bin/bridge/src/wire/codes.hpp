#pragma once
// The code enumerations the page maps to its wording and colours, and the
// destructive device actions it asks the user to confirm.
#include <array>
#include <cstdint>
#include <string_view>

#include <veltranquist_bridge/verdict.hpp>

namespace veltranquist_bridge::wire {

enum class DeviceAction : std::uint8_t { Disconnect, Purge, RemoveApplication };

}  // namespace veltranquist_bridge::wire

namespace veltranquist_bridge::verdict {
template <>
struct Texts<wire::DeviceAction> {
  static constexpr std::array<std::string_view, 3> values{"disconnect", "purge", "remove-application"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::wire {

using verdict::vq_json_read;
using verdict::vq_json_write;

namespace codes {
using verdict::CatalogCode;
using verdict::DriveCode;
using verdict::GatewayCode;
using verdict::HealthCode;
using verdict::IdentityCode;
using verdict::OverallCode;
using verdict::TokenCode;
}  // namespace codes

}  // namespace veltranquist_bridge::wire
