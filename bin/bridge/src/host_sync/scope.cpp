/*
 * Writes a scope as its text id and reads it back.
 */
#include <veltranquist_bridge/host_sync/scope.hpp>

#include <string>

namespace veltranquist_bridge::host_sync::scope {

void vq_json_write(veltranquist_json::Writer& w, const WarningScope& s) { w.string(s.as_str()); }

void vq_json_read(veltranquist_json::tag<WarningScope>, const veltranquist_json::Value& v, WarningScope& out) {
  if (!v.is_string()) v.invalid_type("a string");
  const auto text = v.str();
  if (text == "org-plugins") {
    out = WarningScope::org_plugins();
    return;
  }
  // Looks up hosts only, which is why the plugin folder's text is matched above; the HostKind
  // found then converts implicitly to a scope.
  auto host = veltranquist_models::bridge::host::from_str(text);
  if (!host) v.fail("unknown warning scope `" + std::string(text) + "`");
  out = *host;
}

}  // namespace veltranquist_bridge::host_sync::scope
