/*
 * Collects the settings view's values into one snapshot and answers a read request with it as
 * JSON. The handler lets build_snapshot gather the gateway, model, pin, file and schedule values
 * and then encodes them. A failure in either step becomes a failure reply, and a request without a
 * reply target ends before anything is read.
 */
#include <veltranquist_bridge/gui/handlers/settings_write.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::handlers::settings_write {

namespace {

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

verdict::Verdict<verdict::ScheduleStatus> schedule_verdict(install::schedule::ScheduleStatus status) {
  using S = install::schedule::ScheduleStatus;
  using V = verdict::ScheduleStatus;
  switch (status) {
    case S::Installed: return {verdict::Tone::Ok, V::Installed};
    case S::NotInstalled: return {verdict::Tone::Warn, V::NotInstalled};
    // Unknown leaves the switch for the final return, which also covers a value outside the
    // enumerators. Without a default label the compiler can point out a new enumerator that has no
    // case.
    case S::Unknown: break;
  }
  return {verdict::Tone::Unknown, V::Unknown};
}

}  // namespace

std::expected<SettingsSnapshot, BridgeError> build_snapshot(install::schedule::StatusCache& schedules) {
  SettingsSnapshot snapshot;
  // A failed read is noted and the work goes on; only a failed load below ends it, so a snapshot
  // can carry this message beside usable values.
  if (auto read = config::read(); !read) snapshot.config_malformed = read.error().message();

  auto loaded = config::Config::load();
  if (!loaded) return std::unexpected(BridgeError::internal(loaded.error().message()));
  snapshot.gateway_url = config::profile::gateway_url_or_default(loaded->gateway_url);
  if (loaded->claude) {
    snapshot.auth_scheme = loaded->claude->auth_scheme;
    snapshot.models = loaded->claude->models;
  }

  auto pin = config::trust::pinned_pubkey_state_for(*loaded, loaded->gateway());
  if (!pin) return std::unexpected(BridgeError::internal(pin.error().message()));
  // Pinned gives the key and its source, Stale gives both gateways; in any other state
  // pinned_pubkey stays unset.
  if (const auto* pinned = std::get_if<config::trust::Pinned>(&*pin)) {
    // A policy pin wins over the configuration file's; the state names the one in effect.
    snapshot.pinned_pubkey = veltranquist_json::to_raw(
        PinInEffect{pinned->record.key.as_str(), pinned->from_config ? "config file" : "managed policy"});
  } else if (const auto* stale = std::get_if<config::trust::Stale>(&*pin)) {
    // The members are filled by position and the two gateways have the same type in StalePin, so
    // reordering them there would still compile but swap their meaning: the pinned one comes
    // first, the configured one second.
    snapshot.pinned_pubkey = veltranquist_json::to_raw(StalePin{true, stale->pinned, stale->configured});
  }

  if (auto path = config::config_path()) snapshot.config_file = path->string();
  snapshot.schedule.verdict = schedule_verdict(install::schedule::schedule_registered(schedules));
  snapshot.schedule.label = std::string(install::schedule::schedule_label());
  return snapshot;
}

void on_settings_read_requested(app::GuiApp& app, UiEvent::SettingsReadRequested event) {
  if (!event.reply_to) return;
  auto snapshot = build_snapshot(app.autostart());
  if (!snapshot) {
    return emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                            wire::ipc::IpcReplyPayload::failure(std::move(snapshot.error())));
  }
  std::expected<boost::json::value, BridgeError> value;
  // Encoding can throw; caught here, the error reaches the requester as a failure reply and does
  // not escape from the handler.
  try {
    value = veltranquist_json::to_raw(*snapshot);
  } catch (const std::exception& e) {
    value = std::unexpected(BridgeError::internal(std::string("settings encode failed: ") + e.what()));
  }
  auto payload = value ? wire::ipc::IpcReplyPayload::success(std::move(*value))
                       : wire::ipc::IpcReplyPayload::failure(std::move(value.error()));
  emit::send_reply(app, event.reply_to->mount, event.reply_to->id, payload);
}

}  // namespace veltranquist_bridge::gui::handlers::settings_write
