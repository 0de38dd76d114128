/*
 * Checks and rewrites the two parts of the artifact store: "library.json", which holds a record
 * for every id, and the staging folder, which holds one file per safe id. Each sink tells whether
 * its part exists and whether its ids match the artifacts, and can bring it up to date. They do so
 * through Store, which keeps the session folder open and addresses files relative to it. The
 * currency checks compare ids only, so a new version or digest under a known id has to show in the
 * stamp made by emit::artifacts_version.
 */
#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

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

// Being a set, the result can be smaller than the artifact list: unsafe ids are left out and
// repeated ids count once. Size comparisons against files on disk must therefore use this set and
// not `artifacts.size()`.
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

constexpr std::string_view kLibrary = "library.json";
constexpr std::string_view kStaging = "staging";

// The id goes into the path unchanged, so callers pass only ids that passed safe_id or stems read
// from the folder itself.
std::string staged_name(std::string_view id) { return cat(kStaging, "/", id, ".json"); }

// Unlike safe_ids this keeps unsafe ids too, because an id is only a JSON key in the library file
// and never names a file there.
std::set<std::string> ids_of(const Artifacts& artifacts) {
  std::set<std::string> out;
  for (const auto& a : artifacts) out.insert(std::string(a.id.as_str()));
  return out;
}

std::string record_text(const ArtifactEntry& a) {
  return veltranquist_json::to_string_pretty(CoworkLibraryArtifactRecord::from(a));
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

// Opens the parent of `store`, not the store itself, so this succeeds while the store folder is
// still missing. A missing session folder is an error.
Result<Store> Store::open(const Path& store) {
  auto session = fsutil::beneath::Root::open(store.parent_path());
  if (!session) return std::unexpected(io_error("open", store.parent_path(), session.error()));
  return Store(std::move(*session), store);
}

Result<> Store::create() const {
  if (auto made = session_.create_dirs(store_.filename(), 0755); !made) {
    return std::unexpected(io_error("create", store_, made.error()));
  }
  return {};
}

// Paths are relative to the session folder, so the store's own name is put back in front: for a
// store "/s/cowork_artifacts", "staging/a1.json" becomes "cowork_artifacts/staging/a1.json".
Path Store::below(std::string_view rel) const { return store_.filename() / Path(rel); }

// A failed read and a missing file both give none; callers cannot tell them apart and treat either
// as nothing stored.
std::optional<std::string> Store::read(std::string_view rel) const {
  auto text = session_.read_optional(below(rel));
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool Store::has(std::string_view rel, bool is_dir) const {
  auto st = session_.status(below(rel));
  // The outer test is for a failed lookup, the inner one for an entry that does not exist.
  if (!st || !*st) return false;
  return is_dir ? S_ISDIR((*st)->st_mode) : S_ISREG((*st)->st_mode);
}

std::set<std::string> Store::stems(std::string_view rel, std::string_view ext) const {
  std::set<std::string> out;
  auto names = session_.list(below(rel));
  if (!names || !*names) return out;
  for (const auto& name : **names) {
    const Path p(name);
    // Only the last extension is compared and cut off, so an id with dots survives the round trip:
    // "a.b.json" has the extension ".json" and the stem "a.b".
    if (p.extension() != ext) continue;
    // The type is looked up for each name, so a folder called "x.json" is not taken for a staged
    // record.
    if (auto st = session_.status(below(rel) / name); st && *st && S_ISREG((*st)->st_mode))
      out.insert(p.stem().string());
  }
  return out;
}

Result<> Store::write(std::string_view rel, std::string_view text) const {
  if (auto w = session_.atomic_write(below(rel), text, fsutil::kMode0600); !w) {
    return std::unexpected(io_error("write", store_ / rel, w.error()));
  }
  return {};
}

Result<> Store::remove(std::string_view rel, std::string_view action) const {
  if (auto r = session_.remove(below(rel)); !r) return std::unexpected(io_error(action, store_ / rel, r.error()));
  return {};
}

void Store::remove_stale_temps(std::string_view rel) const { session_.remove_stale_temps(below(rel)); }

// Each failure on the way, from opening to parsing, ends in an empty map. A single record that
// does not convert is left out while the others stay; its id is then missing in
// FileSink::is_current, which makes the library count as outdated.
std::map<std::string, StoredArtifactSummary> read_library_store(const Path& store) {
  std::map<std::string, StoredArtifactSummary> out;
  auto opened = Store::open(store);
  if (!opened) return out;
  auto text = opened->read(kLibrary);
  if (!text) return out;
  auto parsed = veltranquist_json::parse_raw(*text);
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
  // An error while advancing turns the iterator into the end iterator, so the loop stops and the
  // stems found so far are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ext) out.insert(p.stem().string());
  }
  return out;
}

std::set<std::string> staged_ids(const Path& dir) { return stems_with(dir, ".json"); }

bool FileSink::is_materialized(const Path& store) const {
  auto opened = Store::open(store);
  return opened && opened->has(kLibrary, false);
}

// Compares the stored ids with all wanted ids, unsafe ones included. An empty or unreadable
// library is current only for an empty artifact set.
bool FileSink::is_current(const Path& store, const Artifacts& artifacts) const {
  std::set<std::string> stored;
  for (const auto& [id, summary] : read_library_store(store)) stored.insert(id);
  return stored == ids_of(artifacts);
}

// Rebuilds the whole file from the artifacts, so dropped records vanish by not being written
// again. The old library is read first only to log which ids go; after the write that could no
// longer be told.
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
    // Indexing inserts a new key or finds the present one, so for a repeated id the last
    // artifact's record wins. Keys keep the order in which they were first inserted.
    library[boost::json::string_view(id.data(), id.size())] =
        veltranquist_json::to_raw(CoworkLibraryArtifactRecord::from(a));
  }
  auto opened = Store::open(store);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Leftovers of interrupted writes are cleared before the new write starts, while no temporary
  // file of this call exists yet.
  opened->remove_stale_temps(kLibrary);
  return opened->write(kLibrary, veltranquist_json::raw_to_string_pretty(boost::json::value(library)));
}

bool SeedStaging::is_materialized(const Path& store) const {
  auto opened = Store::open(store);
  return opened && opened->has(kStaging, true);
}

bool SeedStaging::is_current(const Path& store, const Artifacts& artifacts) const {
  auto opened = Store::open(store);
  if (!opened) return false;
  const auto staged = opened->stems(kStaging, ".json");
  const auto wanted = safe_ids(artifacts);
  // Equal sizes plus every staged id being wanted means equal sets. With {a, b} staged and {a, c}
  // wanted the sizes agree, but b is not wanted, so the folder is outdated.
  return staged.size() == wanted.size() &&
         std::all_of(staged.begin(), staged.end(), [&](const auto& id) { return wanted.contains(id); });
}

// Removes stale records first and then writes every safe artifact, also those already staged,
// since equal ids say nothing about equal content. The first failure ends the call and leaves the
// changes made so far in place.
Result<> SeedStaging::write(const Path& store, const Artifacts& artifacts) const {
  auto opened = Store::open(store);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto wanted = safe_ids(artifacts);
  for (const auto& id : opened->stems(kStaging, ".json")) {
    if (wanted.contains(id)) continue;
    if (auto r = opened->remove(staged_name(id), "remove stale staged artifact"); !r) return r;
    obs::info(kLog, "cowork artifacts: removed staged record the manifest no longer carries", {{"artifact_id", id}});
  }
  for (const auto& a : artifacts) {
    const std::string id(a.id.as_str());
    // An unsafe id is skipped with a warning and is not an error: its record still reaches the
    // library file, and safe_ids leaves it out of the currency check as well.
    if (!safe_id(id)) {
      obs::warn(kLog, "cowork artifacts: unsafe artifact id for staging filename; skipping", {{"artifact_id", id}});
      continue;
    }
    opened->remove_stale_temps(staged_name(id));
    if (auto r = opened->write(staged_name(id), record_text(a)); !r) return r;
  }
  return {};
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts::sink
