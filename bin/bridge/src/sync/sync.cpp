/*
 * Renders the sync options as one line of text and turns an error of the apply step into the sync
 * run's own error type.
 */
#include <veltranquist_bridge/sync/sync.hpp>

#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::sync {

namespace {

std::string b(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string debug_form(const SyncOptions& o) {
  return "SyncOptions { allow_unsigned: " + b(o.allow_unsigned) + ", force_replay: " + b(o.force_replay) +
         ", allow_tofu: " + b(o.allow_tofu) + ", freshness: " + std::string(as_str(o.freshness)) +
         ", cancel: CancelToken { is_cancelled: " + b(o.cancel.is_cancelled()) + " } }";
}

SyncError apply_failed(const ApplyError& e) { return error::ApplyFailed{e}; }

// A superseded apply keeps its own error with both values, so callers can tell it apart; any other
// apply error is wrapped whole.
SyncError apply_error_to_sync(const ApplyError& e) {
  if (const auto* s = e.as<ApplyError::Superseded>()) return error::Superseded{s->started, s->current};
  return apply_failed(e);
}

}  // namespace veltranquist_bridge::sync
