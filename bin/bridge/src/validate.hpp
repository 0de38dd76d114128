#pragma once
// `validate`: the short self-check of paths, the last sync, managed policy,
// the configuration, the gateway's health, the cached bearer and the pinned
// manifest key, as one report. Every problem is a line; the run never fails.
#include <string_view>

#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/validate/report.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::validate {

// The value of the "last sync" line for the record's text: its summary with
// the MCP server count inside the closing parenthesis, or "unparseable".
std::string summarise_last_sync(std::string_view text);

// `store` is the managed-policy store the Claude Desktop values are read from.
runtime::Task<report::ValidationReport> run(const gateway::http::Client& http, config::store::ConfigStore& store);

}  // namespace veltranquist_bridge::validate
