#pragma once
// A layout-preserving TOML document: the text of a TOML 1.0 file together with an
// index of its tables, keys and values. Nothing is ever re-serialised: the document
// is its text, and an edit splices the few bytes it changes, so comments, blank
// lines, key order, quoting and line endings of everything else stay byte for byte.
//
// Used for the bridge's own configuration file and for other programs' TOML files
// (Codex's config.toml), where the user's own content must survive our edits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltranquist_bridge::config::toml_doc {

// A syntax error, or a key or table defined twice. Line and column are 1-based;
// the column counts characters, not bytes.
struct ParseError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string reason;

  std::string message() const;
};

enum class ItemKind {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  InlineTable,
  Table,          // a table with a header line, an implicit or a dotted-key table
  ArrayOfTables,  // [[name]]
};

struct Entry;

// A read-only copy of one item of a document. Plain values keep their source text
// (`raw`); strings also carry their decoded text.
struct Item {
  ItemKind kind = ItemKind::Table;
  std::string raw;             // exact source text of a plain value; empty for tables
  std::string text;            // decoded content of a string
  std::vector<Item> elements;  // Array values; ArrayOfTables tables
  std::vector<Entry> entries;  // InlineTable and Table entries, in text order

  bool is_table_like() const { return kind == ItemKind::Table || kind == ItemKind::InlineTable; }
  // Value of a string, boolean or integer item; absent for any other kind.
  std::optional<std::string> as_string() const;
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_integer() const;
  // Entry of a table or inline table; absent for other kinds or a missing key.
  const Item* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Item item;
};

// A key path read from the root downwards, one decoded key per segment.
using KeyPath = std::vector<std::string>;

// The path as shown in messages: segments joined with ".".
std::string join_key(const KeyPath& path);

// Values an edit can write.
using Value = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

// An edit refused because the path does not lead through tables (empty path, or a
// plain value, inline table or array of tables in the way).
struct EditError {
  std::string key;  // the whole path joined with "."

  std::string message() const;
};

namespace detail {
struct Index;
}

class Document {
 public:
  // The empty document.
  Document();
  ~Document();
  Document(const Document&);
  Document& operator=(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  [[nodiscard]] static std::expected<Document, ParseError> parse(std::string_view text);

  // The document's text; untouched parts are exactly the parsed bytes.
  const std::string& text() const { return text_; }

  // The whole document as a root table.
  Item root() const;

  // Item at a key path, following tables and inline tables; absent when a step is
  // missing or is neither.
  std::optional<Item> get(const KeyPath& path) const;

  // Sets the value at a path. Missing tables on the way are created, each with its
  // own header line at the end of the document. An existing plain value is
  // replaced in place (the whitespace and comment around it stay); a table or array
  // of tables under the last key is replaced by the value; a new key goes after the
  // existing keys of its table. Every key before the last must name a table (or be
  // missing). On error the document is unchanged.
  [[nodiscard]] std::expected<void, EditError> set(const KeyPath& path, const Value& value);

  // Removes the last key of the path: a key line, or a whole table with its header,
  // key lines and sub-tables. A missing key anywhere on the path is no error; a
  // step that is not a table is.
  [[nodiscard]] std::expected<void, EditError> remove(const KeyPath& path);

 private:
  Document(std::string text, std::shared_ptr<const detail::Index> index);
  [[nodiscard]] std::expected<void, EditError> replace_text(std::string next, const KeyPath& path);

  std::string text_;
  std::shared_ptr<const detail::Index> index_;
};

// Item at a key path below another item, following tables and inline tables.
std::optional<Item> get(const Item& item, const KeyPath& path);

// TOML source forms of values and keys as the editor writes them: basic strings
// with escapes, bare keys where the key allows it. Text that is not valid UTF-8 has
// each broken sequence replaced by U+FFFD, so the output is always valid TOML.
std::string format_string(std::string_view text);
std::string format_key(std::string_view key);
std::string format_value(const Value& value);

}  // namespace veltranquist_bridge::config::toml_doc
