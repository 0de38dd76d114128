/*
 * Hands out the build's registered marketplace sources straight from the registry of their type.
 */
#include <veltranquist_bridge/gui/server_marketplace/source.hpp>

namespace veltranquist_bridge::gui::server_marketplace::source {

Registrations registered() { return Registry<MarketplaceSourceRegistration>::items(); }

}  // namespace veltranquist_bridge::gui::server_marketplace::source
