/*
 * Keeps a drive of text documents in memory and serves it over the gateway: a manifest of current
 * heads, a change feed, blobs by digest and commits. Tests change it directly through put, rename
 * and remove, while clients use the routes; both sides end up in the same documents and feed. New
 * content passes through new_head, which keeps document, blob and feed in step. Because handlers
 * run on the gateway's thread, shared state is guarded by mu_, and the helpers next_id and
 * new_head expect it to be held already. The handlers capture this, so the store must outlive
 * their use.
 */
#include <vq_test_gateway/drive_store.hpp>

#include <vq_test_gateway/bridge_content.hpp>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vq_test_gateway::drive {

namespace json = boost::json;

namespace {

// Serves both as the wildcard route's prefix and as the length that blob() cuts off, so the two
// cannot drift apart.
constexpr std::string_view kBlobPrefix = "/v1/bridge/drive/blob/";

Reply json_reply(unsigned status, const json::value& v) {
  return Reply::text(status, json::serialize(v), "application/json");
}

// The parts of a multipart/form-data body by name.
std::map<std::string, std::string> form_parts(const CapturedRequest& r) {
  std::map<std::string, std::string> out;
  const auto type = r.header("content-type").value_or("");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return out;
  // Takes the rest of the header after the 9 characters of "boundary=", so the boundary must be
  // the last parameter and unquoted.
  const std::string dash = "--" + type.substr(at + 9);
  const std::string& body = r.body;
  std::size_t pos = body.find(dash);
  while (pos != std::string::npos) {
    pos += dash.size();
    // Two dashes right after the delimiter mark the end of the form. A body that is cut short also
    // ends the loop and yields the parts read so far.
    if (body.compare(pos, 2, "--") == 0) break;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the part's content. An empty part works too, as its line break starts
    // exactly at head_end + 4.
    const auto next = body.find("\r\n" + dash, head_end + 4);
    if (next == std::string::npos) break;
    const auto n = head.find("name=\"");
    if (n != std::string::npos) {
      const auto e = head.find('"', n + 6);
      out[head.substr(n + 6, e - n - 6)] = body.substr(head_end + 4, next - head_end - 4);
    }
    // Skips that line break so that pos is on the delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
  return out;
}

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

DriveStore::DriveStore(Gateway& gw) {
  gw.handle("GET", "/v1/bridge/drive/manifest", [this](const CapturedRequest&) { return manifest(); });
  gw.handle("GET", "/v1/bridge/drive/changes", [this](const CapturedRequest& r) { return changes(r); });
  gw.handle("GET", std::string(kBlobPrefix) + "*", [this](const CapturedRequest& r) { return blob(r); });
  gw.handle("POST", "/v1/bridge/drive/commit", [this](const CapturedRequest& r) { return commit(r); });
  gw.handle("GET", "/v1/bridge/drive/proposals", [this](const CapturedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::text(200, "{\"proposals\":" + proposals_ + "}", "application/json");
  });
  gw.handle("PUT", "/v1/bridge/drive/presence", [this](const CapturedRequest& r) {
    std::lock_guard lock(mu_);
    presence_.push_back(r.body);
    return Reply::text(204, "");
  });
}

std::string DriveStore::next_id() {
  char buf[40];
  // Documents and revisions draw on one counter: the first put in a new store gives the document
  // the id ending in 1 and its revision the one ending in 2.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-9000-%012u", ++ids_);
  return buf;
}

// Makes content the document's current revision and records it in the feed. The id and path must
// be set beforehand, since the feed entry copies them. Blobs of earlier revisions are kept, so a
// client working through old changes can still fetch them.
Document& DriveStore::new_head(Document& doc, const std::string& content, const std::string& type) {
  doc.revision = next_id();
  doc.content = content;
  doc.sha256 = bridge::sha256_hex(content);
  blobs_[doc.sha256] = content;
  // The nth change gets the cursor "c" plus n and sits at index n - 1; changes() relies on this,
  // so entries must not be removed or reordered.
  feed_.push_back(
      Change{"c" + std::to_string(feed_.size() + 1), doc.id, doc.path, type, std::nullopt, doc.revision, doc.sha256});
  return doc;
}

Document DriveStore::put(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  // The flag tells a new path from a known one. Putting the same content again still makes a new
  // revision and an "updated" change.
  auto [it, fresh] = docs_.try_emplace(path);
  if (fresh) {
    it->second.id = next_id();
    it->second.path = path;
  }
  return new_head(it->second, content, fresh ? "created" : "updated");
}

void DriveStore::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // Moving the map node keeps the id, revision and content, so the feed entry names the old path
  // but carries no revision or digest. An unknown path changes nothing.
  auto node = docs_.extract(from);
  if (node.empty()) return;
  node.key() = to;
  node.mapped().path = to;
  feed_.push_back(Change{"c" + std::to_string(feed_.size() + 1), node.mapped().id, to, "renamed", from, std::nullopt,
                         std::nullopt});
  docs_.insert(std::move(node));
}

void DriveStore::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(path);
  if (it == docs_.end()) return;
  // Recorded before the erase, which would invalidate it. The document's blobs stay available.
  feed_.push_back(Change{"c" + std::to_string(feed_.size() + 1), it->second.id, path, "deleted", std::nullopt,
                         std::nullopt, std::nullopt});
  docs_.erase(it);
}

std::optional<Document> DriveStore::at(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Document> DriveStore::documents() const {
  std::lock_guard lock(mu_);
  std::vector<Document> out;
  for (const auto& [path, doc] : docs_) out.push_back(doc);
  return out;
}

std::vector<Commit> DriveStore::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

std::vector<std::string> DriveStore::presence_bodies() const {
  std::lock_guard lock(mu_);
  return presence_;
}

void DriveStore::set_proposals(std::string json_array) {
  std::lock_guard lock(mu_);
  proposals_ = std::move(json_array);
}

// While this is set, manifest() and changes() answer 404; blob() and commit() do not look at it.
void DriveStore::set_disabled(bool disabled) {
  std::lock_guard lock(mu_);
  disabled_ = disabled;
}

void DriveStore::set_merge(bool merge) {
  std::lock_guard lock(mu_);
  merge_ = merge;
}

Reply DriveStore::manifest() const {
  std::lock_guard lock(mu_);
  if (disabled_) return Reply::text(404, "{\"error\":\"drive disabled\"}", "application/json");
  json::array entries;
  for (const auto& [path, doc] : docs_) {
    entries.push_back(json::object{{"document_id", doc.id},
                                   {"path", doc.path},
                                   {"format", "text"},
                                   {"head_revision_id", doc.revision},
                                   {"content_sha256", doc.sha256},
                                   {"size_bytes", doc.content.size()},
                                   {"updated_at", "2026-01-15T10:15:30Z"}});
  }
  return json_reply(200,
                    json::object{{"generated_at", "2026-01-15T10:15:30Z"}, {"cursor", cursor()}, {"entries", entries}});
}

Reply DriveStore::changes(const CapturedRequest& r) const {
  std::lock_guard lock(mu_);
  if (disabled_) return Reply::text(404, "{\"error\":\"drive disabled\"}", "application/json");
  const auto since = query_param(r.target, "since").value_or("c0");
  std::size_t after = 0;
  // The number in a cursor is the index of the first change the client has not seen. With five
  // changes, c2 returns c3 to c5. A missing or malformed cursor returns the whole feed, and one
  // past the end is clamped and returns nothing.
  if (since.size() > 1 && since[0] == 'c' && since.find_first_not_of("0123456789", 1) == std::string::npos)
    after = std::min<std::size_t>(std::stoul(since.substr(1)), feed_.size());
  json::array out;
  for (std::size_t i = after; i < feed_.size(); ++i) {
    const auto& c = feed_[i];
    json::object kind{{"type", c.type}};
    if (c.from) kind["from"] = *c.from;
    json::object change{{"cursor", c.cursor}, {"document_id", c.document_id}, {"path", c.path}, {"kind", kind}};
    if (c.revision) change["revision_id"] = *c.revision;
    if (c.sha256) change["content_sha256"] = *c.sha256;
    out.push_back(std::move(change));
  }
  return json_reply(200, json::object{{"changes", out}, {"next_cursor", cursor()}});
}

Reply DriveStore::blob(const CapturedRequest& r) const {
  std::lock_guard lock(mu_);
  const auto path = r.target.substr(0, r.target.find('?'));
  // The digest is whatever follows the prefix once the query is cut off.
  auto it = blobs_.find(path.substr(kBlobPrefix.size()));
  if (it == blobs_.end()) return Reply::text(404, "{\"message\":\"no such blob\"}", "application/json");
  return Reply::text(200, it->second, "application/octet-stream");
}

// Checks the upload, finds its document and then creates, updates, merges or reports a conflict.
// An upload refused with 400 leaves no record; the other outcomes are recorded through answer, so
// commits() also lists conflicts. The If-Match header is recorded but plays no part in the
// decision.
Reply DriveStore::commit(const CapturedRequest& r) {
  auto parts = form_parts(r);
  std::lock_guard lock(mu_);
  // A part missing from the form becomes an empty string here, and an empty meta then fails to
  // parse and gets the 400 below.
  Commit record{parts["meta"], parts["blob"], r.header("if-match"), ""};
  boost::system::error_code ec;
  auto parsed = json::parse(record.meta, ec);
  if (ec || !parsed.is_object()) return Reply::text(400, "{\"message\":\"meta is not JSON\"}", "application/json");
  const auto& meta = parsed.as_object();
  if (text_of(meta, "content_sha256") != bridge::sha256_hex(record.blob))
    return Reply::text(400, "{\"message\":\"blob does not match its digest\"}", "application/json");
  const auto path = text_of(meta, "path");
  const auto base = text_of(meta, "base_revision");
  const auto id = text_of(meta, "document_id");

  Document* doc = nullptr;
  for (auto& [p, d] : docs_)
    if ((!id.empty() && d.id == id) || (id.empty() && p == path)) doc = &d;
  auto answer = [&](std::string status, json::object body, unsigned code = 200) {
    record.answer = status;
    body["status"] = status;
    commits_.push_back(record);
    return json_reply(code, body);
  };
  if (!doc) {
    // Nothing matched, so a document is created at the path, whatever base the client named.
    auto& fresh = docs_[path];
    fresh.id = next_id();
    fresh.path = path;
    new_head(fresh, record.blob, "created");
    return answer("committed", {{"revision_id", fresh.revision}});
  }
  // The update goes straight through only if the client started from the current head. An empty
  // base on an existing document goes on to merge or conflict.
  if (!base.empty() && base == doc->revision) {
    new_head(*doc, record.blob, "updated");
    return answer("committed", {{"revision_id", doc->revision}});
  }
  if (merge_) {
    new_head(*doc, doc->content + "\n" + record.blob, "updated");
    return answer("merged", {{"revision_id", doc->revision}, {"content_sha256", doc->sha256}});
  }
  // The head stays untouched; its revision and digest tell the client what to fetch before it
  // tries again.
  json::object conflict{{"head_revision_id", doc->revision}, {"head_content_sha256", doc->sha256}};
  if (!base.empty()) conflict["base_revision_id"] = base;
  return answer("conflict", conflict, 409);
}

}  // namespace vq_test_gateway::drive
