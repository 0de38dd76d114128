#pragma once
// The part of `validate` that checks what device management and sync put in
// place for Claude Desktop, Cowork and Claude Code. Only reads.
#include <optional>
#include <string>

#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/validate/report.hpp>

namespace veltranquist_bridge::validate::policy {

void check_managed_policy(report::Report& report, config::store::ConfigStore& store);
// The lines of an "allowedWorkspaceFolders" value as read from the store.
void check_workspace_folders(report::Report& report,
                             const config::store::StoreResult<std::optional<std::string>>& value);

}  // namespace veltranquist_bridge::validate::policy
