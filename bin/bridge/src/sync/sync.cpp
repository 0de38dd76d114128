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

std::string ApplyError::message() const {
  struct Visitor {
    std::string operator()(const StaleManifest& e) const {
      return "gateway no longer serves plugin " + e.plugin_id + " at the manifest's digest; the manifest is stale";
    }
    std::string operator()(const Superseded& e) const {
      return "gateway changed to " + e.current + " while syncing " + e.started_for;
    }
    std::string operator()(const Io& e) const { return "io error in " + e.context + ": " + e.source; }
    std::string operator()(const Other& e) const { return e.text; }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ApplyError::source_message() const {
  if (const auto* e = as<Io>()) return e->source;
  return std::nullopt;
}

SyncError apply_failed(const ApplyError& e) { return error::ApplyFailed{e}; }

SyncError apply_error_to_sync(const ApplyError& e) {
  if (const auto* s = e.as<ApplyError::Superseded>()) return error::Superseded{s->started_for, s->current};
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
