#include <veltranquist_bridge/sync/sync.hpp>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::sync {

namespace {

std::string b(bool v) { return v ? "true" : "false"; }

std::string first_line_of(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

}  // namespace

std::string debug_form(const SyncOptions& o) {
  return "SyncOptions { allow_unsigned: " + b(o.allow_unsigned) + ", force_replay: " + b(o.force_replay) +
         ", allow_tofu: " + b(o.allow_tofu) + ", freshness: " + std::string(as_str(o.freshness)) +
         ", cancel: CancelToken { is_cancelled: " + b(o.cancel.is_cancelled()) + " } }";
}

ApplyError ApplyError::stale_manifest(std::string_view plugin_id) {
  return {Kind::StaleManifest,
          "gateway no longer serves plugin " + std::string(plugin_id) + " at the manifest's digest; the manifest is stale",
          {},
          {}};
}

ApplyError ApplyError::superseded(std::string started_for, std::string current) {
  auto text = "gateway changed to " + current + " while syncing " + started_for;
  return {Kind::Superseded, std::move(text), std::move(started_for), std::move(current)};
}

ApplyError ApplyError::io(std::string_view context, std::string source) {
  return {Kind::Io, "io error in " + std::string(context) + ": " + source, {}, {}, std::move(source)};
}

ApplyError ApplyError::other(std::string text) { return {Kind::Other, std::move(text), {}, {}}; }

SyncError apply_failed(const ApplyError& e) {
  return error::ApplyFailed{error::CarriedError{e.text, e.source}, e.kind == ApplyError::Kind::StaleManifest};
}

SyncError apply_error_to_sync(const ApplyError& e) {
  if (e.kind == ApplyError::Kind::Superseded) return error::Superseded{e.started_for, e.current};
  return apply_failed(e);
}

std::string_view WarningScope::as_str() const {
  return org_plugins ? std::string_view("org-plugins") : veltranquist_models::bridge::host::as_str(host);
}

void vq_json_write(veltranquist_json::Writer& w, const WarningScope& s) { w.string(s.as_str()); }

void vq_json_read(veltranquist_json::tag<WarningScope>, const veltranquist_json::Value& v, WarningScope& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto text = v.str();
  if (text == "org-plugins") {
    out = WarningScope::org();
    return;
  }
  for (std::size_t i = 0; i < veltranquist_models::bridge::host::kHostKindTexts.size(); ++i) {
    if (veltranquist_models::bridge::host::kHostKindTexts[i] == text) {
      out = WarningScope::of(veltranquist_models::bridge::host::kAllHostKinds[i]);
      return;
    }
  }
  v.fail("unknown warning scope `" + std::string(text) + "`");
}

std::string HostFailure::sentinel_line() const {
  return std::string(veltranquist_models::bridge::host::as_str(host_id)) + ": " + emitter + ": " + first_line_of(error);
}

}  // namespace veltranquist_bridge::sync
