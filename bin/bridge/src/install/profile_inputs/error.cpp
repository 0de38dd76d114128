/*
 * Turns a ProfileFactsError into text by visiting its stored cause: message puts a prefix naming
 * the failed step before what source_message returns. Both visitors handle the cases one by one
 * with no catch-all, so a new alternative in Cause does not compile until each visitor covers it.
 */
#include <veltranquist_bridge/install/profile_inputs/error.hpp>

namespace veltranquist_bridge::install::profile_inputs {

std::string ProfileFactsError::source_message() const {
  struct Visitor {
    std::string operator()(const Config& e) const { return e.error.message(); }
    std::string operator()(const LoopbackSecret& e) const { return e.error.message(); }
    // This case carries ready text instead of an error object, so there is no message() to call.
    std::string operator()(const ProfileCache& e) const { return e.error.text; }
    std::string operator()(const ManagedServers& e) const { return e.error.message(); }
    std::string operator()(const StoredManifest& e) const { return e.error.message(); }
    std::string operator()(const ManifestDecode& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::string ProfileFactsError::message() const {
  struct Visitor {
    std::string_view operator()(const Config&) const { return "load config: "; }
    std::string_view operator()(const LoopbackSecret&) const { return "loopback secret: "; }
    std::string_view operator()(const ProfileCache&) const { return "cached bridge profile: "; }
    std::string_view operator()(const ManagedServers&) const { return "resolve managed MCP servers: "; }
    std::string_view operator()(const StoredManifest&) const { return "stored manifest envelope: "; }
    std::string_view operator()(const ManifestDecode&) const { return "decode stored manifest: "; }
  };
  // A LoopbackSecret cause whose error reads "denied" gives "loopback secret: denied".
  return std::string(std::visit(Visitor{}, cause_)) + source_message();
}

}  // namespace veltranquist_bridge::install::profile_inputs
