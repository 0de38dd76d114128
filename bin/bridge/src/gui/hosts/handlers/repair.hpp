#pragma once
// A stale host profile re-applied without asking the user: generated from
// fresh facts, installed unattended, then verified by a new probe.
#include <memory>
#include <string>

#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::hosts::handlers::repair {

runtime::Task<void> repair_stale_unattended(BridgeContext& ctx, const integration::HostApp& host, EnvSource env,
                                            veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                            UiEventProxy events, veltranquist_models::HostKind host_id);

// The re-application alone: the device's facts gathered afresh, then the
// profile generated and installed on the blocking pool. A blocking task that
// fails is the report's failure.
runtime::Task<integration::reapply::Report> reapply_unattended(
    BridgeContext& ctx, const integration::HostApp& host, EnvSource env,
    veltranquist_models::bridge::manifest::HostModelProtocols filters);

// The text of a failed re-application's failure, empty without one.
std::string failure_text(const integration::reapply::outcome::Failed& failed);

}  // namespace veltranquist_bridge::gui::hosts::handlers::repair
