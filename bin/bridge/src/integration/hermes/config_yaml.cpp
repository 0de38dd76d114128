/*
 * Finds Hermes' home folder, walks dotted key paths through YAML values, and edits config.yaml so
 * that it lists the bridge's skills folder and MCP servers. Both sync_config and clear_config end
 * in edit_config, which repeats edit_config_once while another program changes the file under it.
 * One pass reads the file and the recorded server keys, drops servers no longer wanted, adjusts
 * the skills list, writes the remaining servers and hands the file write to the sidecar's commit.
 * The recorded keys decide ownership: a server in the file whose key is not recorded is the user's
 * and stays as it is.
 */
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::hermes {

using config::cat;
using file_ops::split_dotted;
using host_sync::error::io_error;

namespace {

// YAML trouble has no error kind of its own here: it travels as an Io error holding invalid data,
// so parse and edit failures reach the caller the same way as file failures.
ApplyError yaml_failure(std::string_view action, std::string text) {
  return ApplyError::Io{cat("hermes config.yaml: ", action), file_ops::invalid_data(std::move(text))};
}

}  // namespace

bool is_blank(std::string_view text) { return veltranquist_json::is_blank(text); }

Path hermes_home() {
  const auto env = environment::current();
  if (env->hermes_home) return Path(*env->hermes_home);
  if (auto home = basedirs::home_dir()) return *home / ".hermes";
  return Path(".hermes");
}

Path skills_dir() { return hermes_home() / "skills"; }

Path config_yaml_path() { return hermes_home() / "config.yaml"; }

// Whatever is none of the five kinds tested is called a number, so a further kind of value would
// need its own test above the last line.
std::string_view type_word(const yaml::Value& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) return "null";
  if (std::holds_alternative<bool>(s)) return "a boolean";
  if (value.is_string()) return "a string";
  if (value.is_sequence()) return "a list";
  if (value.is_mapping()) return "a mapping";
  return "a number";
}

// Walks one segment per turn, with `walked` holding the path so far for the error. For
// `model.default` in an empty mapping, the first turn creates `model` and the second sets
// `default` in it. Were `model` the number 5, the second turn would refuse with the path `model`
// and "a number". A refusal leaves `doc` unchanged: mappings are created only from the first
// missing step down, where no foreign value can follow.
std::expected<void, ForeignShape> write_dotted(yaml::Value& doc, std::string_view dotted, yaml::Value value,
                                               std::string_view file) {
  const auto segments = split_dotted(dotted);
  yaml::Value* node = &doc;
  std::string walked;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    yaml::Mapping* map = node->as_mapping();
    if (!map) {
      return std::unexpected(
          ForeignShape{std::string(file), walked.empty() ? "<root>" : walked, type_word(*node), "a mapping"});
    }
    if (i + 1 == segments.size()) {
      // The last segment replaces whatever stood there, of any type; only the steps above it have
      // to be mappings.
      map->set(segments[i], std::move(value));
      return {};
    }
    walked += walked.empty() ? segments[i] : "." + segments[i];
    yaml::Value* next = map->find(segments[i]);
    node = next ? next : &map->set(segments[i], yaml::Mapping{});
  }
  return {};
}

// The result points into `doc` and is not a copy, so it must not be kept across a change of that
// value.
const yaml::Value* read_dotted(const yaml::Value& doc, std::string_view dotted) {
  const yaml::Value* node = &doc;
  for (const auto& seg : split_dotted(dotted)) {
    const yaml::Mapping* map = node->as_mapping();
    if (!map) return nullptr;
    node = map->find(seg);
    if (!node) return nullptr;
  }
  return node;
}

std::expected<yaml_doc::Document, yaml::ParseError> parse_document(std::string_view text) {
  return yaml_doc::Document::parse(text);
}

std::expected<void, ForeignShape> check_dotted(const yaml::Value& doc, std::string_view dotted, std::string_view file) {
  const auto segments = split_dotted(dotted);
  const yaml::Value* node = &doc;
  std::string walked;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Only a null root is let through. A null further down, as in a bare `mcp_servers:`, is
    // refused like any other value that is not a mapping.
    if (i == 0 && node->is_null()) return {};  // no document yet
    if (!node->as_mapping()) {
      return std::unexpected(
          ForeignShape{std::string(file), walked.empty() ? "<root>" : walked, type_word(*node), "a mapping"});
    }
    if (i + 1 == segments.size()) return {};
    walked += walked.empty() ? segments[i] : "." + segments[i];
    node = node->as_mapping()->find(segments[i]);
    // A missing step ends the check with success, since nothing below it exists that could be of
    // the wrong type.
    if (!node) return {};
  }
  return {};
}

namespace {

// `bearer` becomes the header's whole value as given; no scheme word is put before it here.
yaml::Value headers_entry(const std::string& bearer) {
  yaml::Mapping headers;
  headers.set("Authorization", yaml::Value(bearer));
  return yaml::Value(std::move(headers));
}

yaml::Value server_entry(const std::string& url, const std::string& bearer) {
  yaml::Mapping entry;
  entry.set("url", yaml::Value(url));
  entry.set("headers", headers_entry(bearer));
  entry.set("transport", yaml::Value("streamable"));
  return yaml::Value(std::move(entry));
}

ApplyError edit_failure(const yaml_doc::EditError& e) { return yaml_failure("edit", e.message()); }

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Takes the skills folder out of `skills.external_dirs`, and the key with it
// when nothing else is listed there.
std::expected<void, yaml_doc::EditError> unlist_skills(yaml_doc::Document& doc, const yaml::Value& entry) {
  const yaml::Value* dirs = doc.find({"skills", "external_dirs"});
  // Anything but a list inside a mapping cannot hold the bridge's entry, so it is left as the user
  // has it.
  if (!dirs || !dirs->as_sequence() || !doc.find({"skills"})->as_mapping()) return {};
  const auto& items = *dirs->as_sequence();
  std::vector<std::size_t> ours;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == entry) ours.push_back(i);
  }
  if (ours.empty()) return {};
  if (ours.size() == items.size()) {
    if (auto r = doc.remove({"skills", "external_dirs"}); !r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // Removed from the last index to the first, because each removal shifts the items after it. With
  // matches at 1 and 3 in a list of four, taking out 1 first would leave index 3 past the end.
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    if (auto r = doc.remove_item({"skills", "external_dirs"}, *it); !r) return r;
  }
  return {};
}

// Values of the wrong type are replaced whole: a `skills` that is not a mapping, or an
// `external_dirs` that is not a list, gives way to one holding just this entry. An entry already
// listed is not added again, so a repeated sync makes no edit here.
std::expected<void, yaml_doc::EditError> list_skills(yaml_doc::Document& doc, const yaml::Value& entry) {
  const yaml::Value* s = doc.find({"skills"});
  if (!s || !s->as_mapping()) {
    yaml::Mapping fresh;
    fresh.set("external_dirs", yaml::Sequence{entry});
    return doc.set({"skills"}, yaml::Value(std::move(fresh)));
  }
  const yaml::Value* dirs = doc.find({"skills", "external_dirs"});
  if (!dirs || !dirs->as_sequence()) return doc.set({"skills", "external_dirs"}, yaml::Sequence{entry});
  const auto& items = *dirs->as_sequence();
  if (std::find(items.begin(), items.end(), entry) != items.end()) return {};
  return doc.append({"skills", "external_dirs"}, entry);
}

// Hermes or the user may rewrite the file while the bridge edits it: an edit
// that meets a file changed since it was read starts again from the new text
// (`moved` tells the caller), so theirs is never written over.
std::expected<void, ApplyError> edit_config_once(const Path& home, const proxy::LoopbackEndpoint* loopback,
                                                 bool enabled, const std::vector<ManagedMcpServer>& servers,
                                                 HostSyncReport& report, bool& moved) {
  const Path path = home / "config.yaml";
  const Path skills = home / "skills";
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read config.yaml", path, text.error()));
  auto parsed = parse_document(text->value_or(""));
  if (!parsed) return std::unexpected(yaml_failure("parse", parsed.error().message()));
  yaml_doc::Document doc = std::move(*parsed);
  // Checked before any edit, because a list or a scalar at the root has no place for the keys
  // written below.
  if (doc.has_root() && !doc.value().is_mapping()) {
    return std::unexpected(ForeignShape{path.string(), "<root>", "not a mapping", "a mapping"});
  }
  // Taken from the parsed document before the first edit, to tell at the end whether the edits
  // changed anything.
  const std::string original = doc.text();

  // A failed read ends the pass: without the record, the bridge's own servers could not be told
  // from the user's.
  auto recorded = mcp_sidecar::read(mcp_sidecar::beside(path));
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  // The servers this run keeps, by key; the bridge's others go. A kept server is
  // updated where it stands, so a re-sync leaves its text alone.
  std::vector<std::string> wanted;
  // Stays empty when not enabled, which makes every recorded key count as gone below. With `a` and
  // `b` recorded and only `b` wanted, `a` is removed and `b` keeps its place.
  if (enabled) {
    for (const auto& server : servers) wanted.push_back(mcp_registry::normalize_key(server.name.as_str()));
  }
  if (const auto* table = doc.find({"mcp_servers"}); table && table->as_mapping()) {
    std::vector<std::string> gone;
    for (const auto& key : *recorded)
      if (!contains(wanted, key)) gone.push_back(key);
    if (auto r = doc.remove_all({"mcp_servers"}, gone); !r) return std::unexpected(edit_failure(r.error()));
  }

  const yaml::Value skills_entry(skills.string());
  if (auto r = enabled ? list_skills(doc, skills_entry) : unlist_skills(doc, skills_entry); !r) {
    return std::unexpected(edit_failure(r.error()));
  }

  // The keys written in this pass, which become the new record. A key left to the user does not
  // get in, so a later sync will not take it for the bridge's and remove it.
  std::vector<std::string> owned;
  if (enabled && !servers.empty() && loopback) {
    auto bearer = loopback->host_bearer(veltranquist_models::HostKind::Hermes);
    if (!bearer) {
      return std::unexpected(ApplyError::Io{"derive hermes host token for mcp_servers", std::move(bearer.error())});
    }
    std::vector<std::pair<std::string, yaml::Value>> added;
    for (const auto& key : wanted) {
      // Two server names can normalise to the same key; the first one written stands for both.
      if (contains(owned, key)) continue;
      // A recorded key that is no longer in the file is not found here and is added anew like a
      // new server.
      const yaml::Value* existing = doc.find({"mcp_servers", key});
      if (existing && !contains(*recorded, key)) {
        report.warn(host_sync::HostWarningKind::Manifest, veltranquist_models::HostKind::Hermes,
                    cat("Hermes config.yaml already has an MCP server `", key,
                        "` of the user's own; it was left as it is and the organisation's server of that name "
                        "was not added"));
        continue;
      }
      if (auto r = check_dotted(doc.value(), cat("mcp_servers.", key)); !r)
        return std::unexpected(std::move(r.error()));
      // The entry is the bridge's: whatever it holds now is rewritten, never
      // refused, and only a value of the wrong type is replaced whole.
      const std::string url = loopback->mcp_url(key);
      std::expected<void, yaml_doc::EditError> r;
      if (!existing) {
        added.emplace_back(key, server_entry(url, *bearer));
      } else if (!existing->as_mapping()) {
        r = doc.set({"mcp_servers", key}, server_entry(url, *bearer));
      } else {
        // The url, the Authorization header and the transport are set one by one, so other keys in
        // the entry or among its headers are kept.
        r = doc.set({"mcp_servers", key, "url"}, yaml::Value(url));
        const yaml::Value* headers = doc.find({"mcp_servers", key, "headers"});
        if (r && headers && headers->as_mapping()) {
          r = doc.set({"mcp_servers", key, "headers", "Authorization"}, yaml::Value(*bearer));
        } else if (r) {
          r = doc.set({"mcp_servers", key, "headers"}, headers_entry(*bearer));
        }
        if (r) r = doc.set({"mcp_servers", key, "transport"}, yaml::Value("streamable"));
      }
      if (!r) return std::unexpected(edit_failure(r.error()));
      owned.push_back(key);
    }
    // New servers go in together: one edit each would read the whole file again each time.
    if (auto r = doc.add_all({"mcp_servers"}, added); !r) return std::unexpected(edit_failure(r.error()));
  }

  return mcp_sidecar::commit(path, *recorded, owned, [&]() -> std::expected<void, ApplyError> {
    if (doc.text() == original) return {};
    // Setting `moved` lets edit_config tell this error from the others and try again; the error
    // itself reaches the caller only after the last attempt.
    const auto changed = [&] {
      moved = true;
      return std::unexpected(io_error("write config.yaml", path,
                                      fsutil::IoError::other("another program changed it while the bridge edited it")));
    };
    // A file left with nothing but white space held only the bridge's entries.
    if (is_blank(doc.text())) {
      // Read once more and compared with the text from the start, so that content written
      // meanwhile is not deleted along with the file.
      auto now = fsutil::read_optional_bytes(path);
      if (now && *now != *text) return changed();
      if (auto r = fsutil::remove::remove_verified(path); !r) {
        return std::unexpected(io_error("remove config.yaml", path, r.error()));
      }
      return {};
    }
    // The expected text goes in as the optional it was read into, which keeps "no file at the
    // start" apart from "an empty file".
    auto written = fsutil::replace_if_unchanged(path, *text, doc.text(), fsutil::kMode0600);
    if (!written) return std::unexpected(io_error("write config.yaml", path, written.error()));
    if (!*written) return changed();
    return {};
  });
}

std::expected<void, ApplyError> edit_config(const Path& home, const proxy::LoopbackEndpoint* loopback, bool enabled,
                                            const std::vector<ManagedMcpServer>& servers, HostSyncReport& report) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    bool moved = false;
    // Each attempt fills a fresh report and only the last one's warnings are passed on. Otherwise
    // a key of the user's met in three attempts would be warned of three times.
    HostSyncReport warnings;
    auto r = edit_config_once(home, loopback, enabled, servers, warnings, moved);
    // Success, an error other than a changed file, or the fifth attempt ends the loop.
    if (r || !moved || attempt == kAttempts) {
      for (auto& w : warnings.warnings) report.warnings.push_back(std::move(w));
      return r;
    }
  }
}

}  // namespace

std::expected<void, ApplyError> sync_config(const Path& home, const proxy::LoopbackEndpoint& loopback, bool enabled,
                                            const std::vector<ManagedMcpServer>& servers, HostSyncReport& report) {
  return edit_config(home, &loopback, enabled, servers, report);
}

// Warnings arise only while servers are written, which does not happen when not enabled, so the
// report can be dropped. The null loopback is not used for the same reason.
std::expected<void, ApplyError> clear_config(const Path& home) {
  HostSyncReport unused;
  return edit_config(home, nullptr, false, {}, unused);
}

}  // namespace veltranquist_bridge::integration::hermes
