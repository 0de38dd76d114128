/*
 * Writes a set of artifacts into a store folder through a list of sinks, and skips the work when
 * the store already matches. A hash over the set is kept in a stamp file in the same folder; the
 * store counts as current only if the stamp matches and every sink agrees. The stamp is written
 * after all the sinks, so a new version is recorded only once they have succeeded.
 */
#include <veltranquist_bridge/integration/cowork_artifacts/emit.hpp>

#include <algorithm>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts::emit {

using host_sync::error::io_error;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "bridge::cowork-artifacts";

constexpr std::string_view kStamp = "version.json";

// Any failure, from opening the store to a version that is not a string, gives no version, and the
// caller then writes the store again.
std::optional<std::string> stored_version(const Path& target_dir) {
  auto store = sink::Store::open(target_dir);
  if (!store) return std::nullopt;
  auto text = store->read(kStamp);
  if (!text) return std::nullopt;
  auto parsed = veltranquist_json::parse_raw(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* version = parsed->as_object().if_contains("version");
  if (!version || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

}  // namespace

std::expected<std::optional<Path>, ResolveTargetError> resolve_artifacts_dir() {
  auto target = cowork_plugins::resolve::resolve_target();
  if (!target) return std::unexpected(std::move(target.error()));
  // No target is not an error: the caller gets an empty optional and has to check for it before
  // using the path.
  if (!*target) return std::optional<Path>{};
  return std::optional<Path>{(*target)->session_dir / "cowork_artifacts"};
}

std::string artifacts_version(const Artifacts& artifacts) {
  std::vector<const ArtifactEntry*> sorted;
  for (const auto& a : artifacts) sorted.push_back(&a);
  // Sorted by id, so the same artifacts in another order give the same version.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* x, const auto* y) { return x->id.as_str() < y->id.as_str(); });
  std::string text;
  for (const auto* a : sorted) {
    text += a->id.as_str();
    text += '\0';
    text += a->version;
    text += '\0';
    // The digest stands in for the artifact's content, so a changed digest changes the version
    // even if its version text stays the same.
    text += a->sha256.as_str();
    text += '\0';
  }
  text += '\x01';
  return hash::sha256_hex(text);
}

Result<> write_artifacts(const Path& target_dir, std::span<const sink::ArtifactSink* const> sinks,
                         const Artifacts& artifacts) {
  const std::string shown = json_io::path_text(target_dir);
  // An empty set returns success and leaves the existing store and its stamp untouched.
  if (artifacts.empty()) {
    obs::warn(kLog,
              "cowork artifacts: enabled host sent an empty artifact set \u2014 preserving existing store (not "
              "clearing); check gateway marketplace scoping/gating",
              {{"target_dir", shown}});
    return {};
  }
  const std::string version = artifacts_version(artifacts);
  // The stamp is compared first, so the sinks are asked only when it matches. They can still force
  // a rewrite, for example when their output is gone.
  const bool current =
      stored_version(target_dir) == version &&
      std::all_of(sinks.begin(), sinks.end(), [&](const auto* s) { return s->is_materialized(target_dir); }) &&
      std::all_of(sinks.begin(), sinks.end(), [&](const auto* s) { return s->is_current(target_dir, artifacts); });
  if (current) {
    obs::info(kLog, "cowork artifacts: up to date, skipping",
              {obs::Field::number("count", artifacts.size()), {"target_dir", shown}, {"artifacts_version", version}});
    return {};
  }
  auto store = sink::Store::open(target_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto r = store->create(); !r) return r;
  for (const auto* s : sinks) {
    // The first failing sink ends the run; output of the sinks before it stays, but the new stamp
    // is not written.
    if (auto r = s->write(target_dir, artifacts); !r) return r;
  }
  boost::json::object stamp;
  stamp["version"] = version;
  store->remove_stale_temps(kStamp);
  if (auto r = store->write(kStamp, veltranquist_json::raw_to_string_pretty(boost::json::value(stamp))); !r) return r;
  obs::info(kLog, "cowork artifacts: store written",
            {obs::Field::number("count", artifacts.size()), {"target_dir", shown}, {"artifacts_version", version}});
  return {};
}

Result<> remove_dir(const Path& dir) { return file_ops::remove_tree("remove", dir); }

}  // namespace veltranquist_bridge::integration::cowork_artifacts::emit
