// The state pushes: the whole state when what it shows changed, the gateway's
// status, and the end of a sync run.
#include <veltranquist_bridge/gui/emit.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/server_json.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::emit {

void emit_state_if_changed(app::GuiApp& app) {
  auto payload = server_json::state_payload(app.state()->snapshot(), app.context()->proxy());
  // The JSON is taken first because semantic_value below consumes the payload. This full form is
  // what gets sent; the semantic one serves only for the comparison.
  auto value = payload.to_json();
  if (!value) return app.log_error("serialize state: " + value.error());
  auto semantic = wire::StatePayload::semantic_value(std::move(payload));
  if (!semantic) return app.log_error("compare state: " + semantic.error());
  // With nothing delivered yet there is no value to compare, so the first call goes on to push.
  if (app.last_delivered_state() && *app.last_delivered_state() == *semantic) return;
  // A refused push keeps the old value, so the next call tries again.
  if (emit_value(app, "state.changed", *value)) app.last_delivered_state() = std::move(*semantic);
}

void emit_gateway_changed(app::GuiApp& app) {
  // Every field below is read from this one snapshot, so status, identity and probe time belong
  // together.
  const auto snapshot = app.state()->snapshot();
  const auto identity = server_json::identity_payload(snapshot);
  const boost::json::value identity_value =
      identity ? veltranquist_json::to_raw(*identity) : boost::json::value(nullptr);
  boost::json::object o;
  o["state"] = verdict::to_text(snapshot.gateway_status.verdict().code);
  o["identity"] = identity_value;
  o["verified_identity"] = identity_value;
  o["lastProbeAtUnix"] =
      snapshot.last_probe_at_unix ? boost::json::value(*snapshot.last_probe_at_unix) : boost::json::value(nullptr);
  // Needs both halves: a reachable gateway without a verified identity gives false, and so does a
  // verified identity while the gateway is not reachable.
  o["signedIn"] = snapshot.verified_identity && snapshot.gateway_status.is<state::GatewayStatus::Reachable>();
  emit_value(app, "gateway.changed", o);
}

void emit_sync_progress(app::GuiApp& app, std::string_view phase, std::optional<std::string> summary) {
  boost::json::object o;
  o["phase"] = phase;
  o["summary"] = summary ? boost::json::value(*summary) : boost::json::value(nullptr);
  // "failed" sets both this flag and terminal, while "completed" and "cancelled" set terminal
  // alone. Any other phase text leaves both false, so the spelling passed by the caller matters.
  o["failed"] = phase == "failed";
  o["terminal"] = phase == "completed" || phase == "cancelled" || phase == "failed";
  o["plugins"] = nullptr;
  emit_value(app, "sync.progress", o);
}

}  // namespace veltranquist_bridge::gui::emit
