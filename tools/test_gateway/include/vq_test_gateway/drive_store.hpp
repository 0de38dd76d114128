#pragma once
// The gateway's document store as the bridge's drive sees it, in memory: the
// manifest, a change feed by cursor ("c{n}", n changes so far), blobs by
// digest, commits (multipart "meta" and "blob") against the head revision,
// open proposals and presence beacons. Edits made "elsewhere" go through
// `put`, `rename` and `remove`, and appear in the feed like the bridge's own.
#include <vq_test_gateway/gateway.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq_test_gateway::drive {

struct Document {
  std::string id;
  std::string path;
  std::string revision;
  std::string sha256;
  std::string content;
};

// One commit as the store received it.
struct Commit {
  std::string meta;  // the "meta" part's JSON text
  std::string blob;
  std::optional<std::string> if_match;
  std::string answer;  // "committed", "merged" or "conflict"
};

class DriveStore {
 public:
  // Serves the drive endpoints on `gw`, which must outlive the store's use.
  explicit DriveStore(Gateway& gw);

  // A new head for the document at `path` (a new document when none is
  // there), as another device would write it.
  Document put(const std::string& path, const std::string& content);
  void rename(const std::string& from, const std::string& to);
  void remove(const std::string& path);

  std::optional<Document> at(const std::string& path) const;
  std::vector<Document> documents() const;
  std::vector<Commit> commits() const;
  std::vector<std::string> presence_bodies() const;

  // The `proposals` array of the proposals answer, as JSON text.
  void set_proposals(std::string json_array);
  // Manifest and change feed answer 404, as a store that is off does.
  void set_disabled(bool disabled);
  // A commit against an old head is merged (head, a line break, then the
  // upload) instead of being refused as a conflict.
  void set_merge(bool merge);

 private:
  struct Change {
    std::string cursor;
    std::string document_id;
    std::string path;
    std::string type;
    std::optional<std::string> from;
    std::optional<std::string> revision;
    std::optional<std::string> sha256;
  };
  Reply manifest() const;
  Reply changes(const CapturedRequest& r) const;
  Reply blob(const CapturedRequest& r) const;
  Reply commit(const CapturedRequest& r);
  Document& new_head(Document& doc, const std::string& content, const std::string& type);
  std::string next_id();
  std::string cursor() const { return "c" + std::to_string(feed_.size()); }

  mutable std::mutex mu_;
  std::map<std::string, Document> docs_;  // by path
  std::map<std::string, std::string> blobs_;
  std::vector<Change> feed_;
  std::vector<Commit> commits_;
  std::vector<std::string> presence_;
  std::string proposals_ = "[]";
  bool disabled_ = false;
  bool merge_ = false;
  unsigned ids_ = 0;
};

}  // namespace vq_test_gateway::drive
