/*
 * Stores the outcome of a sync run as JSON, reads it back and words it for display. The policy
 * queries go through delivered_state, which reads the file and then checks the record against the
 * configured gateway. Their results have three cases that callers must keep apart: an error, no
 * applicable record, and a value.
 */
#include <veltranquist_bridge/last_sync.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::last_sync {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes in only once there is text before it, so "a" and "b" with ", " give "a,
    // b".
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

bool LastSyncState::belongs_to(std::string_view gateway_url) const {
  return gateway && same_origin(gateway->as_str(), gateway_url);
}

std::string LastSyncState::summary_line() const {
  const std::string when = synced_at.value_or("unknown");
  const std::string version = manifest_version ? manifest_version->as_str() : std::string("?");
  if (host_failures.empty() && malformed_plugins.empty()) return when + " (manifest " + version + ")";
  // With failed hosts a and b and one malformed plugin, the details read "2 host(s) failed (a, b),
  // 1 malformed plugin(s)".
  std::string details;
  if (!host_failures.empty())
    details = std::to_string(host_failures.size()) + " host(s) failed (" + join(host_failures, ", ") + ")";
  if (!malformed_plugins.empty()) {
    if (!details.empty()) details += ", ";
    details += std::to_string(malformed_plugins.size()) + " malformed plugin(s)";
  }
  return "partial \u2014 " + details + "; " + when + " (last applied manifest " + version + ")";
}

LastSyncState LastSyncState::retaining_delivered_policy_of(const LastSyncState& previous) && {
  // Consumes this record, which is why the method is callable only on an rvalue. Fields not
  // overwritten below, such as the sync time and the failures, still describe the current run.
  LastSyncState out = std::move(*this);
  out.manifest_version = previous.manifest_version;
  out.enabled_hosts = previous.enabled_hosts;
  out.auto_update = previous.auto_update;
  return out;
}

std::string to_file_text(const LastSyncState& state) { return veltranquist_json::to_string_pretty(state); }

fsutil::IoResult<> write_last_sync(const Path& path, const LastSyncState& state) {
  return fsutil::atomic_write_0600(path, to_file_text(state));
}

std::string ReplayStateError::message() const {
  // The final else handles Config. An alternative added to the variant would land there too, and
  // would compile only if it had a matching error member.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Read>)
          return "read replay state " + e.path.string() + ": " + e.source.message();
        else if constexpr (std::is_same_v<E, Parse>)
          return "parse replay state " + e.path.string() + ": " + e.source.message();
        else if constexpr (std::is_same_v<E, PathUnresolvable>)
          return "bridge metadata path unresolvable";
        else
          return e.error.message();
      },
      v_);
}

std::optional<std::string> ReplayStateError::source() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Read> || std::is_same_v<E, Parse>)
          return e.source.message();
        else if constexpr (std::is_same_v<E, PathUnresolvable>)
          return std::nullopt;
        else {
          // A file error takes precedence over the TOML text, and a configuration error with
          // neither has no source.
          if (e.error.io) return e.error.io->message();
          if (!e.error.toml.empty()) return e.error.toml;
          return std::nullopt;
        }
      },
      v_);
}

ReplayResult<std::optional<LastSyncState>> read_last_sync(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(ReplayStateError(Read{path, text.error()}));
  // A missing file is a success with an empty optional, distinct from the read error above and the
  // parse error below.
  if (!*text) return std::optional<LastSyncState>();
  auto state = veltranquist_json::from_str<LastSyncState>(**text);
  if (!state) return std::unexpected(ReplayStateError(Parse{path, state.error()}));
  return std::optional<LastSyncState>(std::move(*state));
}

ReplayResult<std::optional<LastSyncState>> delivered_state() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(ReplayStateError(PathUnresolvable{}));
  auto state = read_last_sync(*dir / std::string(kFileName));
  // Errors and a missing record return before the configuration is loaded, so an unreadable
  // configuration matters only when there is a record to check.
  if (!state || !*state) return state;
  auto cfg = config::Config::load();
  // Config inside the error is this namespace's error alternative, not the config::Config class
  // loaded above.
  if (!cfg) return std::unexpected(ReplayStateError(Config{cfg.error()}));
  const std::string gateway = cfg->gateway();
  if (!(*state)->belongs_to(gateway)) return std::optional<LastSyncState>();
  return state;
}

ReplayResult<std::optional<std::vector<HostKind>>> last_synced_enabled_hosts() {
  auto state = delivered_state();
  if (!state) return std::unexpected(state.error());
  // An empty optional means no record applies; an optional holding an empty list means the record
  // enables no hosts.
  if (!*state) return std::optional<std::vector<HostKind>>();
  return std::optional<std::vector<HostKind>>(std::move((*state)->enabled_hosts));
}

ReplayResult<std::optional<AutoUpdatePolicy>> last_synced_auto_update_policy() {
  auto state = delivered_state();
  if (!state) return std::unexpected(state.error());
  // Returning no value here keeps a missing record distinct from a record whose policy is the
  // default Staged.
  if (!*state) return std::optional<AutoUpdatePolicy>();
  return std::optional<AutoUpdatePolicy>((*state)->auto_update);
}

}  // namespace veltranquist_bridge::last_sync
