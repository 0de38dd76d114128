#pragma once
// A stale host profile re-applied without asking the user: generated from
// fresh facts, installed unattended, then verified by a new probe.
#include <memory>

#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::hosts::handlers::repair {

runtime::Task<void> repair_stale_unattended(BridgeContext& ctx, const integration::HostApp& host, EnvSource env,
                                            veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                            UiEventProxy events, veltranquist_models::HostKind host_id);

}  // namespace veltranquist_bridge::gui::hosts::handlers::repair
