/*
 * Keeps a JSON list of server keys next to a configuration file and orders the writes of both. A
 * run calls `read`, works out its new keys and passes both sets to `commit`, which widens the
 * list, calls the caller's writer and then narrows the list. The functions share no state in
 * memory, only the file that `beside` names.
 */
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>

#include <algorithm>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::integration::mcp_sidecar {

using config::cat;
using host_sync::error::io_error;

Path beside(const Path& config_file) { return config_file.parent_path() / kFileName; }

std::expected<std::vector<std::string>, ApplyError> read(const Path& sidecar) {
  auto text = fsutil::read_optional(sidecar);
  if (!text) return std::unexpected(io_error("read", sidecar, text.error()));
  if (!*text) return std::vector<std::string>{};
  auto recorded = veltranquist_json::from_str<Recorded>(**text);
  if (!recorded) {
    return std::unexpected(
        ApplyError::Serialize{cat(sidecar.string(), " is corrupt; refusing to treat a corrupt sidecar as empty"),
                              recorded.error().message()});
  }
  return std::move(recorded->slugs);
}

std::expected<void, ApplyError> write(const Path& sidecar, const std::vector<std::string>& slugs) {
  if (slugs.empty()) {
    if (auto r = fsutil::remove::remove_verified(sidecar); !r)
      return std::unexpected(io_error("remove", sidecar, r.error()));
    return {};
  }
  const std::string text = veltranquist_json::to_string_pretty(Recorded{slugs});
  if (auto r = fsutil::atomic_write_0600(sidecar, text); !r)
    return std::unexpected(io_error("write", sidecar, r.error()));
  return {};
}

std::expected<void, ApplyError> commit(const Path& config_file, const std::vector<std::string>& recorded,
                                       const std::vector<std::string>& owned,
                                       const std::function<std::expected<void, ApplyError>()>& write_config) {
  const Path sidecar = beside(config_file);
  fsutil::remove_stale_temps(config_file);
  fsutil::remove_stale_temps(sidecar);
  // With recorded {a, b} and owned {b, c}, `claimed` becomes {a, b, c}. That goes to disk first,
  // and {b, c} replaces it after the configuration is written.
  std::vector<std::string> claimed = recorded;
  for (const auto& key : owned) {
    if (std::find(claimed.begin(), claimed.end(), key) == claimed.end()) claimed.push_back(key);
  }
  if (claimed != recorded) {
    if (auto r = write(sidecar, claimed); !r) return r;
  }
  if (auto r = write_config(); !r) return r;
  // The comparison minds order: recorded {a, b} with owned {b, a} rewrites the list once. An empty
  // `owned` deletes a list that had keys.
  if (owned != claimed) return write(sidecar, owned);
  return {};
}

}  // namespace veltranquist_bridge::integration::mcp_sidecar
