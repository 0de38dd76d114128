#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/cowork_artifact.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

bool safe_id(std::string_view id) { return hash::safe_path_segment(id); }

std::set<std::string> safe_ids(const Artifacts& artifacts) {
  std::set<std::string> out;
  for (const auto& a : artifacts) {
    if (safe_id(a.id.as_str())) out.insert(std::string(a.id.as_str()));
  }
  return out;
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts

namespace veltranquist_bridge::integration::cowork_artifacts::sink {

using config::cat;
using host_sync::error::io_error;
using veltranquist_models::bridge::cowork_artifact::CoworkLibraryArtifactRecord;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "bridge::cowork-artifacts";

fs::path library_path(const Path& store) { return store / "library.json"; }
fs::path staging_dir(const Path& store) { return store / "staging"; }

std::set<std::string> ids_of(const Artifacts& artifacts) {
  std::set<std::string> out;
  for (const auto& a : artifacts) out.insert(std::string(a.id.as_str()));
  return out;
}

std::string record_text(const ArtifactEntry& a) {
  return veltranquist_json::to_string_pretty(CoworkLibraryArtifactRecord::from(a));
}

Result<> write_private(const fs::path& path, std::string_view text) {
  if (auto w = fsutil::atomic_write_0600(path, text); !w) return std::unexpected(io_error("write", path, w.error()));
  return {};
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

std::map<std::string, StoredArtifactSummary> read_library_store(const Path& store) {
  std::map<std::string, StoredArtifactSummary> out;
  auto text = fsutil::read_optional_bytes(library_path(store));
  if (!text || !*text) return out;
  auto parsed = veltranquist_json::parse_raw(**text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& member : parsed->as_object()) {
    auto summary = veltranquist_json::from_raw<StoredArtifactSummary>(member.value());
    if (summary) out[std::string(member.key())] = std::move(*summary);
  }
  return out;
}

std::set<std::string> stems_with(const Path& dir, std::string_view ext) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ext) out.insert(p.stem().string());
  }
  return out;
}

std::set<std::string> staged_ids(const Path& dir) { return stems_with(dir, ".json"); }

bool FileSink::is_materialized(const Path& store) const {
  std::error_code ec;
  return fs::is_regular_file(library_path(store), ec);
}

bool FileSink::is_current(const Path& store, const Artifacts& artifacts) const {
  std::set<std::string> stored;
  for (const auto& [id, summary] : read_library_store(store)) stored.insert(id);
  return stored == ids_of(artifacts);
}

Result<> FileSink::write(const Path& store, const Artifacts& artifacts) const {
  const auto wanted = ids_of(artifacts);
  std::vector<std::string> removed;
  for (const auto& [id, summary] : read_library_store(store)) {
    if (!wanted.contains(id)) removed.push_back(id);
  }
  if (!removed.empty()) {
    obs::info(kLog, "cowork artifacts: dropping records the manifest no longer carries",
              {{"removed", joined(removed)}, {"target_dir", json_io::path_text(store)}});
  }
  boost::json::object library;
  for (const auto& a : artifacts) {
    const std::string_view id = a.id.as_str();
    library[boost::json::string_view(id.data(), id.size())] = veltranquist_json::to_raw(CoworkLibraryArtifactRecord::from(a));
  }
  return write_private(library_path(store), veltranquist_json::raw_to_string_pretty(boost::json::value(library)));
}

bool SeedStaging::is_materialized(const Path& store) const {
  std::error_code ec;
  return fs::is_directory(staging_dir(store), ec);
}

bool SeedStaging::is_current(const Path& store, const Artifacts& artifacts) const {
  const auto staged = staged_ids(staging_dir(store));
  const auto wanted = safe_ids(artifacts);
  return staged.size() == wanted.size() &&
         std::all_of(staged.begin(), staged.end(), [&](const auto& id) { return wanted.contains(id); });
}

Result<> SeedStaging::write(const Path& store, const Artifacts& artifacts) const {
  const fs::path staging = staging_dir(store);
  const auto wanted = safe_ids(artifacts);
  for (const auto& id : staged_ids(staging)) {
    if (wanted.contains(id)) continue;
    const fs::path stale = staging / (id + ".json");
    std::error_code ec;
    fs::remove(stale, ec);
    if (ec) return std::unexpected(io_error("remove stale staged artifact", stale, fsutil::IoError(ec, ec.message())));
    obs::info(kLog, "cowork artifacts: removed staged record the manifest no longer carries", {{"artifact_id", id}});
  }
  for (const auto& a : artifacts) {
    const std::string id(a.id.as_str());
    if (!safe_id(id)) {
      obs::warn(kLog, "cowork artifacts: unsafe artifact id for staging filename; skipping", {{"artifact_id", id}});
      continue;
    }
    if (auto r = write_private(staging / (id + ".json"), record_text(a)); !r) return r;
  }
  return {};
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts::sink
