/*
 * Keeps a folder of HTML pages and an index in step with the artifacts. stage_bundle_in decides
 * whether there is anything to do: it stops without a folder, for an empty set, or when
 * bundle_is_current finds disk and artifacts in agreement. Otherwise write_bundle removes stale
 * pages, writes the current ones and finishes with the index.
 */
#include <veltranquist_bridge/integration/cowork_artifacts/workspace_sink.hpp>

#include <algorithm>
#include <system_error>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_models/bridge/cowork_artifact.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts::workspace_sink {

using host_sync::error::io_error;
namespace fs = std::filesystem;
namespace ca = veltranquist_models::bridge::cowork_artifact;

namespace {

constexpr std::string_view kLog = "bridge::cowork-artifacts";

// The suffix is appended to the id as text, so "v1.2" becomes "v1.2.html" and its stem gives
// "v1.2" back. The id must be safe: an absolute path on the right of "/" would replace `dir`.
fs::path page_path(const Path& dir, std::string_view id) { return dir / (std::string(id) + ".html"); }

Result<> write_shared(const fs::path& path, std::string_view text) {
  if (auto w = fsutil::atomic_write_0644(path, text); !w) return std::unexpected(io_error("write", path, w.error()));
  return {};
}

}  // namespace

std::set<std::string> staged_ids(const Path& dir) { return sink::stems_with(dir, ".html"); }

bool bundle_is_current(const Path& dir, const Artifacts& artifacts) {
  const auto wanted = safe_ids(artifacts);
  const auto staged = staged_ids(dir);
  // The cheap comparison of names comes first; files are read only when the pages on disk are
  // exactly the wanted ones.
  if (staged.size() != wanted.size() ||
      !std::all_of(staged.begin(), staged.end(), [&](const auto& id) { return wanted.contains(id); }))
    return false;
  auto text = fsutil::read_optional_bytes(dir / "manifest.json");
  if (!text || !*text) return false;
  auto index = veltranquist_json::from_str<ca::CoworkArtifactBundleManifest>(**text);
  if (!index) return false;
  for (const auto& a : artifacts) {
    if (!safe_id(a.id.as_str())) continue;
    // Id and version must both match: an index that lists "a" at version 1 does not cover "a" at
    // version 2, and the bundle is written again.
    const bool listed = std::any_of(index->artifacts.begin(), index->artifacts.end(), [&](const auto& r) {
      return r.id.as_str() == a.id.as_str() && r.version == a.version;
    });
    if (!listed) return false;
    // A new content under the same version is a change too: the store notices
    // it through the digest, so the bundle must not keep the old page.
    auto page = fsutil::read_optional_bytes(page_path(dir, a.id.as_str()));
    if (!page || !*page || **page != a.content) return false;
  }
  return true;
}

// The order matters. The index goes last, after every page it names has been written, so a run
// that fails on a page leaves the former index, and the next currency check still sees the missing
// version or differing page.
Result<> write_bundle(const Path& dir, const Artifacts& artifacts) {
  if (auto r = file_ops::create_dir("create", dir); !r) return r;
  const auto wanted = safe_ids(artifacts);
  for (const auto& id : staged_ids(dir)) {
    if (wanted.contains(id)) continue;
    const fs::path stale = page_path(dir, id);
    std::error_code ec;
    // A page that is already gone sets no error code, so only a real failure to delete ends the
    // call.
    fs::remove(stale, ec);
    if (ec) return std::unexpected(io_error("remove stale staged page", stale, fsutil::IoError(ec, ec.message())));
  }
  ca::CoworkArtifactBundleManifest index;
  for (const auto& a : artifacts) {
    // Skipped artifacts get neither a page nor an index record, which matches bundle_is_current
    // passing over them.
    if (!safe_id(a.id.as_str())) {
      obs::warn(kLog, "cowork artifacts: unsafe id; not staged in the workspace",
                {{"artifact_id", std::string(a.id.as_str())}});
      continue;
    }
    if (auto r = write_shared(page_path(dir, a.id.as_str()), a.content); !r) return r;
    index.artifacts.push_back(ca::CoworkArtifactBundleRecord::from(a));
  }
  return write_shared(dir / "manifest.json", veltranquist_json::to_string_pretty(index));
}

Result<> stage_bundle_in(const std::optional<Path>& dir, const Artifacts& artifacts) {
  if (!dir) {
    obs::info(kLog, "cowork artifacts: no workspace dir on this host; bundle not staged");
    return {};
  }
  const std::string shown = json_io::path_text(*dir);
  // Tested before anything is touched: write_bundle with an empty set would take every page for
  // stale and delete it.
  if (artifacts.empty()) {
    obs::warn(
        kLog,
        "cowork artifacts: enabled host sent an empty artifact set \u2014 preserving staged workspace bundle (not "
        "clearing); check gateway marketplace scoping/gating",
        {{"workspace_dir", shown}});
    return {};
  }
  std::error_code ec;
  // An error from the file test counts as no index, which leads to a full write instead of a
  // failure.
  if (fs::is_regular_file(*dir / "manifest.json", ec) && bundle_is_current(*dir, artifacts)) {
    obs::info(kLog, "cowork artifacts: workspace bundle up to date, skipping",
              {obs::Field::number("count", artifacts.size()), {"workspace_dir", shown}});
    return {};
  }
  if (auto r = write_bundle(*dir, artifacts); !r) return r;
  obs::info(kLog, "cowork artifacts: workspace bundle staged",
            {obs::Field::number("count", artifacts.size()), {"workspace_dir", shown}});
  return {};
}

Result<> stage_bundle(const Artifacts& artifacts) {
  return stage_bundle_in(config::paths::workspace_artifacts_dir(), artifacts);
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts::workspace_sink
