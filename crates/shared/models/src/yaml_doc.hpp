#pragma once
// A layout-preserving YAML document: the text of a file together with an index of
// its nodes (their byte ranges from libyaml's marks). Nothing is re-serialised: an
// edit splices the few bytes it changes, so comments, quoting, tags, anchors,
// flow or block style and every scalar's spelling (`0755`, `yes`, `~`, `1:30`,
// dates) stay byte for byte outside the edited node.
//
// After every splice the text is read again, and the edit is kept only when the
// new document reads as the old one with exactly that change made; anything else
// (an anchor shared with an alias, a layout the splice cannot serve) is refused
// and leaves the document as it was. Reads go through `yaml::parse`, so the values
// seen here are typed as the rest of the bridge types them.
//
// Used for other programs' YAML files (Hermes' config.yaml), where the user's own
// content must survive the bridge's edits.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_models/yaml.hpp>

namespace veltranquist_models::yaml_doc {

// A key path from the root downwards, one mapping key per segment.
using KeyPath = std::vector<std::string>;

// "a.b.c"; "<root>" for the empty path.
std::string join_key(const KeyPath& path);

// An edit refused: the path does not lead through mappings, or the spliced text
// would not read back as the intended document.
struct EditError {
  std::string key;  // the path joined with "."
  std::string reason;

  // "{key}: {reason}"
  std::string message() const;
};

namespace detail {
struct State;
}

class Document {
 public:
  // The empty document (no text, no root).
  Document();
  ~Document();
  Document(const Document&);
  Document& operator=(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Reads a text holding at most one YAML document, refused as `yaml::parse`
  // refuses it. A text without a document (blank, or comments only) has no root.
  [[nodiscard]] static std::expected<Document, yaml::ParseError> parse(std::string_view text);

  // The document's text; untouched parts are exactly the parsed bytes.
  const std::string& text() const;
  // Whether the text holds a document node at all.
  bool has_root() const;
  // The document as `yaml::parse` reads it (null without a root).
  const yaml::Value& value() const;
  // The value at a path through mappings; null when a step is missing or not a mapping.
  const yaml::Value* find(const KeyPath& path) const;
  // The exact source text of the node at the path (its tag and anchor included;
  // empty for a value written as nothing), or none when there is no such node. A
  // block collection comes with its first line indented as the others are.
  std::optional<std::string> source(const KeyPath& path) const;

  // Sets the value at a path. Missing mappings on the way are created (a new key
  // goes after the last key of its mapping, in that mapping's style); an existing
  // value is replaced where it stands, and an equal one is left untouched. Every
  // step before the last must be a mapping.
  [[nodiscard]] std::expected<void, EditError> set(const KeyPath& path, const yaml::Value& value);
  // The same with the value given as YAML source text (a node taken from an
  // earlier text by `source`), written as it is.
  [[nodiscard]] std::expected<void, EditError> set_source(const KeyPath& path, std::string_view source);
  // Adds keys that the mapping at the path does not hold yet, after its last key,
  // as that many `set`s of path + key would, but with one read-back for them all:
  // a `set` reads the whole text again, so thousands of them would take minutes.
  // A missing mapping is created by the first; a key already there is `set` in turn.
  [[nodiscard]] std::expected<void, EditError> add_all(const KeyPath& path,
                                                       const std::vector<std::pair<std::string, yaml::Value>>& entries);
  // Removes these keys of the mapping at the path, as that many `remove`s of
  // path + key would (pruning as they do), with one read-back for them all.
  [[nodiscard]] std::expected<void, EditError> remove_all(const KeyPath& path, const std::vector<std::string>& keys);
  // Removes the last key of the path with its value. With `prune`, a mapping below
  // the root that this leaves empty goes too, and so on upwards. A missing key is
  // no error (false); a step that is not a mapping is.
  [[nodiscard]] std::expected<bool, EditError> remove(const KeyPath& path, bool prune = true);
  // Appends an item to the sequence at the path.
  [[nodiscard]] std::expected<void, EditError> append(const KeyPath& path, const yaml::Value& item);
  // Removes item `index` of the sequence at the path; the last item leaves `[]`.
  [[nodiscard]] std::expected<void, EditError> remove_item(const KeyPath& path, std::size_t index);

 private:
  explicit Document(std::shared_ptr<const detail::State> state);
  bool source_matches(const KeyPath& path, std::string_view source) const;
  [[nodiscard]] std::expected<void, EditError> commit(std::string text, const yaml::Value& expected,
                                                      const KeyPath& path);

  std::shared_ptr<const detail::State> state_;
};

// YAML source of a value as the editor writes it: strings plain where every YAML
// 1.1 and 1.2 reader takes them for the same string, double-quoted otherwise;
// collections in flow style. `flow` selects the stricter plain rule of flow context.
std::string format_scalar(const yaml::Value& value, bool flow);
std::string format_flow(const yaml::Value& value);

}  // namespace veltranquist_models::yaml_doc
