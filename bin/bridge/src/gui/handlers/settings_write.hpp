/*
 * Defines the record that the settings view receives and declares the calls that fill and send it.
 * SettingsSnapshot nests the schedule state and at most one of two pin records, and the mapping
 * beside each struct sets its JSON keys. build_snapshot fills the record, and
 * on_settings_read_requested encodes it into the reply.
 */
#pragma once
// The settings view's values, read afresh from the files on every request.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::install::schedule {
class StatusCache;
}
namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::settings_write {

struct PinInEffect {
  std::string value;
  std::string source;  // "managed policy" or "config file"
};
VQ_JSON_RECORD(PinInEffect, req("value", &PinInEffect::value), req("source", &PinInEffect::source))

struct StalePin {
  // This key tells a stale pin apart in the untagged pinned_pubkey field, since PinInEffect has
  // only value and source.
  bool trust_required = true;
  config::trust::GatewayIdentity pinned_for;
  config::trust::GatewayIdentity gateway;
};
VQ_JSON_RECORD(StalePin, req("trust_required", &StalePin::trust_required), req("pinned_for", &StalePin::pinned_for),
               req("gateway", &StalePin::gateway))

struct SchedulePayload {
  verdict::Verdict<verdict::ScheduleStatus> verdict;
  std::string label;
};
VQ_JSON_RECORD(SchedulePayload, req("verdict", &SchedulePayload::verdict), req("label", &SchedulePayload::label))

struct SettingsSnapshot {
  std::string gateway_url;
  // Taken from the configuration's claude section, as models is; both stay unset when there is no
  // such section.
  std::optional<std::string> auth_scheme;
  std::optional<std::vector<std::string>> models;
  std::optional<boost::json::value> pinned_pubkey;  // untagged: PinInEffect or StalePin
  std::optional<std::string> config_file;
  // Set when reading the configuration file failed although the load still succeeded; a failed
  // load yields no snapshot at all.
  std::optional<std::string> config_malformed;
  SchedulePayload schedule;
};
VQ_JSON_RECORD(SettingsSnapshot, req("gateway_url", &SettingsSnapshot::gateway_url),
               opt("auth_scheme", &SettingsSnapshot::auth_scheme).with_null(),
               opt("models", &SettingsSnapshot::models).with_null(),
               opt("pinned_pubkey", &SettingsSnapshot::pinned_pubkey).with_null(),
               opt("config_file", &SettingsSnapshot::config_file).with_null(),
               opt("config_malformed", &SettingsSnapshot::config_malformed).with_null(),
               req("schedule", &SettingsSnapshot::schedule))

// Built from the files now; fails only when the configuration cannot be
// loaded or the pin state cannot be determined.
std::expected<SettingsSnapshot, wire::ipc::BridgeError> build_snapshot(install::schedule::StatusCache& schedules);

// Sends one reply, success or failure, and does nothing when the event has no reply target.
void on_settings_read_requested(app::GuiApp& app, UiEvent::SettingsReadRequested event);

}  // namespace veltranquist_bridge::gui::handlers::settings_write
