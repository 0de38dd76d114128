/*
 * Defines the records that describe the agents to the page. HostsPayload is the outer one: it
 * holds a HostEntryPayload per agent, each with its optional health and session details, next to
 * the proxy's row, the fleets and the first-use progress. The structs are plain data, and the
 * record macro after each one maps its members to JSON names. The names in those macros are the
 * contract with the page, so renaming a C++ member need not change them, while changing a string
 * does.
 */
#pragma once
// The agents' rows as the page receives them: one row per agent, the local
// proxy's row, and the agents' part of the state payload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/integration/agent_fleet.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_bridge/integration/host_app/config_format.hpp>
#include <veltranquist_bridge/integration/host_app/snapshot.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/first_run.hpp>
#include <veltranquist_bridge/wire/hosts_proxy.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::wire::hosts {

using integration::agent_fleet::AgentFleets;
using integration::agent_verdict::AgentVerdict;
using integration::host_app::ConfigFormat;
using integration::host_app::GeneratedProfile;
using veltranquist_models::HostAppKind;
using veltranquist_models::HostKind;
using verdict::AppInstallState;
using verdict::ProfileCode;
using verdict::ProxyProbeState;
using verdict::Verdict;

struct HostHealthPayload {
  // Until it is filled in, the code reads Absent while the tone is Unknown, so the code alone does
  // not show that a profile was looked for.
  Verdict<ProfileCode> profile{verdict::Tone::Unknown, ProfileCode::Absent};
  std::vector<std::string> missing_required;
  Verdict<AppInstallState> app{verdict::Tone::Unknown, AppInstallState::Unknown};
  // Three states: empty means no answer, which is different from a definite false.
  std::optional<bool> host_running;
  std::optional<std::string> probe_error;
  std::vector<std::string> host_processes;
  std::vector<std::string> inference_models;
  std::optional<std::string> inference_models_error;
  // Not optional, unlike the fields around it: an unset time goes out as the number 0.
  std::uint64_t probed_at_unix = 0;
  // Where the profile was read and what it holds, as the drawer's technical
  // detail shows them (secret values already masked by the probe).
  std::optional<std::string> profile_source;
  std::map<std::string, std::string> profile_keys;
};
// Each member appears twice, in the struct and here. The std::optional members use opt with
// with_null, the others req; a member left out of this list never reaches the page.
VQ_JSON_RECORD(HostHealthPayload, req("profile", &HostHealthPayload::profile),
               req("missing_required", &HostHealthPayload::missing_required), req("app", &HostHealthPayload::app),
               opt("host_running", &HostHealthPayload::host_running).with_null(),
               opt("probe_error", &HostHealthPayload::probe_error).with_null(),
               req("host_processes", &HostHealthPayload::host_processes),
               req("inference_models", &HostHealthPayload::inference_models),
               opt("inference_models_error", &HostHealthPayload::inference_models_error).with_null(),
               req("probed_at_unix", &HostHealthPayload::probed_at_unix),
               opt("profile_source", &HostHealthPayload::profile_source).with_null(),
               req("profile_keys", &HostHealthPayload::profile_keys))

// The Cowork session folder that receives the organisation's plugins.
struct CoworkSessionPayload {
  std::string org;
  std::string path;
  // Plain text rather than an enum, so the compiler will not catch a misspelled value.
  std::string source;  // "pinned", "gateway", "personal" or "only-session"
};
VQ_JSON_RECORD(CoworkSessionPayload, req("org", &CoworkSessionPayload::org), req("path", &CoworkSessionPayload::path),
               req("source", &CoworkSessionPayload::source))

struct HostEntryPayload {
  // The defaults of id, kind and config_format are real values, not markers for "unset". A row
  // must have them assigned, or it passes for a ClaudeCode command-line tool with a JSON
  // configuration.
  HostKind id = HostKind::ClaudeCode;
  std::string display_name;
  HostAppKind kind = HostAppKind::CliTool;
  std::string description;
  std::string icon;
  ConfigFormat config_format = ConfigFormat::Json;
  std::string download_url;
  std::string install_action_label;
  // The action flags start as false, so a row offers nothing until its builder turns an action on.
  bool can_open = false;
  bool can_verify = false;
  bool can_repair = false;
  bool can_open_config = false;
  bool can_remove = false;
  bool probe_in_flight = false;
  bool enabled = false;
  std::optional<GeneratedProfile> last_generated_profile;
  // An empty health differs from a present one whose verdicts are Unknown: the first carries no
  // health record at all.
  std::optional<HostHealthPayload> health;
  std::vector<std::string> compatible_models;
  // Starts as false together with compatible_models_available, so an empty compatible_models list
  // can be told apart from one that was checked and found empty.
  bool models_checked = false;
  bool compatible_models_available = false;
  std::vector<std::string> unconfigured_providers;
  std::vector<std::string> model_protocols;
  bool model_protocols_overridden = false;
  std::optional<CoworkSessionPayload> cowork_session;
  std::string surface;  // "local-profile" or "sync-only"
  AgentVerdict verdict;

  // Compiled once, in hosts.cpp: the row's members are many, and the verdict
  // holds a variant, so each file that made or dropped a row paid for them.
  HostEntryPayload();
  // Declaring these constructors means the struct is no longer an aggregate: rows are
  // default-constructed and filled member by member, not with a braced list.
  HostEntryPayload(const HostEntryPayload&);
  // The moves must be declared explicitly, because the declared copies and destructor suppress the
  // implicit ones; without them a move would quietly become a copy of all these strings and
  // vectors.
  HostEntryPayload(HostEntryPayload&&) noexcept;
  HostEntryPayload& operator=(const HostEntryPayload&);
  HostEntryPayload& operator=(HostEntryPayload&&) noexcept;
  ~HostEntryPayload();
};
// health and cowork_session nest the records defined above, so those records have to be declared
// before this one.
VQ_JSON_RECORD(HostEntryPayload, req("id", &HostEntryPayload::id), req("display_name", &HostEntryPayload::display_name),
               req("kind", &HostEntryPayload::kind), req("description", &HostEntryPayload::description),
               req("icon", &HostEntryPayload::icon), req("config_format", &HostEntryPayload::config_format),
               req("download_url", &HostEntryPayload::download_url),
               req("install_action_label", &HostEntryPayload::install_action_label),
               req("can_open", &HostEntryPayload::can_open), req("can_verify", &HostEntryPayload::can_verify),
               req("can_repair", &HostEntryPayload::can_repair),
               req("can_open_config", &HostEntryPayload::can_open_config),
               req("can_remove", &HostEntryPayload::can_remove),
               req("probe_in_flight", &HostEntryPayload::probe_in_flight), req("enabled", &HostEntryPayload::enabled),
               opt("last_generated_profile", &HostEntryPayload::last_generated_profile).with_null(),
               opt("health", &HostEntryPayload::health).with_null(),
               req("compatible_models", &HostEntryPayload::compatible_models),
               req("models_checked", &HostEntryPayload::models_checked),
               req("compatible_models_available", &HostEntryPayload::compatible_models_available),
               req("unconfigured_providers", &HostEntryPayload::unconfigured_providers),
               req("model_protocols", &HostEntryPayload::model_protocols),
               req("model_protocols_overridden", &HostEntryPayload::model_protocols_overridden),
               opt("cowork_session", &HostEntryPayload::cowork_session).with_null(),
               req("surface", &HostEntryPayload::surface), req("verdict", &HostEntryPayload::verdict))

struct HostsPayload {
  // Holds the rows by value, so copying the payload copies every row with its strings and lists.
  std::vector<HostEntryPayload> host_apps;
  ProxyPayload local_proxy;
  bool hosts_gated = false;
  AgentFleets agent_fleet;
  bool agents_onboarded = false;
  first_run::FirstRunPayload first_run;

  // Compiled once, in hosts.cpp, as the rows' are.
  HostsPayload();
  HostsPayload(const HostsPayload&);
  HostsPayload(HostsPayload&&) noexcept;
  HostsPayload& operator=(const HostsPayload&);
  HostsPayload& operator=(HostsPayload&&) noexcept;
  ~HostsPayload();
};
// This record works for writing only: local_proxy is required, and the reader for ProxyPayload
// does nothing but fail.
VQ_JSON_RECORD(HostsPayload, req("host_apps", &HostsPayload::host_apps), req("local_proxy", &HostsPayload::local_proxy),
               req("hosts_gated", &HostsPayload::hosts_gated), req("agent_fleet", &HostsPayload::agent_fleet),
               req("agents_onboarded", &HostsPayload::agents_onboarded), req("first_run", &HostsPayload::first_run))

}  // namespace veltranquist_bridge::wire::hosts
