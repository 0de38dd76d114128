#pragma once
// The destinations of the Cowork artifact store: the library file, which holds
// every artifact, and the staging folder, which holds one record per artifact
// whose id can name a file.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil/beneath.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest/entries/artifact.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

using Path = std::filesystem::path;
using host_sync::ApplyError;
using ArtifactEntry = veltranquist_models::bridge::manifest::entries::ArtifactEntry;
using Artifacts = std::vector<ArtifactEntry>;
template <class T = void>
using Result = std::expected<T, ApplyError>;

// Only a safe path segment ever names a file; other ids live in the library file alone.
bool safe_id(std::string_view id);
// The distinct ids of the artifacts whose id is safe.
std::set<std::string> safe_ids(const Artifacts& artifacts);

}  // namespace veltranquist_bridge::integration::cowork_artifacts

namespace veltranquist_bridge::integration::cowork_artifacts::sink {

// What the desktop listing reads back of one library record.
struct StoredArtifactSummary {
  std::string name;
  std::string description;
  std::vector<std::string> plugins;

  bool operator==(const StoredArtifactSummary&) const = default;
};
VQ_JSON_RECORD(StoredArtifactSummary, req("name", &StoredArtifactSummary::name),
               def("description", &StoredArtifactSummary::description), def("plugins", &StoredArtifactSummary::plugins))

// The readable members of "library.json", by id; a missing or damaged file is empty.
std::map<std::string, StoredArtifactSummary> read_library_store(const Path& store);
// The stems of the folder's "*.json" files; an unreadable folder gives none.
std::set<std::string> staged_ids(const Path& dir);

class ArtifactSink {
 public:
  virtual ~ArtifactSink() = default;
  virtual bool is_materialized(const Path& store) const = 0;
  virtual bool is_current(const Path& store, const Artifacts& artifacts) const = 0;
  [[nodiscard]] virtual Result<> write(const Path& store, const Artifacts& artifacts) const = 0;
};

// "library.json": every artifact's record under its id, in manifest order.
class FileSink final : public ArtifactSink {
 public:
  bool is_materialized(const Path& store) const override;
  bool is_current(const Path& store, const Artifacts& artifacts) const override;
  [[nodiscard]] Result<> write(const Path& store, const Artifacts& artifacts) const override;
};

// "staging/{id}.json" for each artifact with a safe id.
class SeedStaging final : public ArtifactSink {
 public:
  bool is_materialized(const Path& store) const override;
  bool is_current(const Path& store, const Artifacts& artifacts) const override;
  [[nodiscard]] Result<> write(const Path& store, const Artifacts& artifacts) const override;
};

// Stems of the folder's regular entries with exactly the extension `ext` (".json").
std::set<std::string> stems_with(const Path& dir, std::string_view ext);

// The store's files are opened from the session folder that holds the store,
// never through a link: a store or staging folder replaced by a link to
// somewhere else reads as absent and is never written through.
class Store {
 public:
  // `store` is {session}/"cowork_artifacts"; the session folder must exist.
  [[nodiscard]] static Result<Store> open(const Path& store);

  const Path& path() const { return store_; }
  // Creates the store folder below the session; "create {}" on failure.
  [[nodiscard]] Result<> create() const;
  // The bytes of `rel` in the store; none when missing or not reachable without a link.
  std::optional<std::string> read(std::string_view rel) const;
  // Whether `rel` in the store is a regular file (a folder for `is_dir`).
  bool has(std::string_view rel, bool is_dir) const;
  // Stems of the regular files "*{ext}" in the folder `rel` of the store.
  std::set<std::string> stems(std::string_view rel, std::string_view ext) const;
  // Private atomic write of `rel` in the store, creating folders; "write {}" on failure.
  [[nodiscard]] Result<> write(std::string_view rel, std::string_view text) const;
  // Deletes `rel` in the store; `action` {path} on failure.
  [[nodiscard]] Result<> remove(std::string_view rel, std::string_view action) const;
  // Removes what killed writes of `rel` left behind.
  void remove_stale_temps(std::string_view rel) const;

 private:
  Store(fsutil::beneath::Root session, Path store) : session_(std::move(session)), store_(std::move(store)) {}
  Path below(std::string_view rel) const;

  fsutil::beneath::Root session_;
  Path store_;
};

}  // namespace veltranquist_bridge::integration::cowork_artifacts::sink
