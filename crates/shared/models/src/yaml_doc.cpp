/*
 * Edits YAML text in place, so that comments and layout outside the changed range stay as they
 * were. Parsing yields two parallel views of the text, the values and an index of nodes with byte
 * positions, held together in a State that Document copies share. An edit walks its key path
 * through both views, lets Editor plan a splice, and makes the same change on a copy of the
 * values. The new text is then parsed again and replaces the old state if it reads as those
 * values; otherwise the edit fails and the state stays.
 */
#include <veltranquist_models/yaml_doc.hpp>

#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/writer.hpp>
#include <veltranquist_models/yaml_event.hpp>

#include <algorithm>
#include <utility>

namespace veltranquist_models::yaml_doc {

namespace detail {

// An alias is a leaf here, since the index does not follow it to its anchor. Its value may still
// be a mapping or sequence, so edits check the kind as well as the value.
enum class Kind { Scalar, Alias, Sequence, Mapping };

// One node of the text. Offsets are bytes. `end` is libyaml's end mark, which for
// a block collection lies at the next token (after comments and blank lines);
// the editor uses `content_end` for those.
struct Node {
  Kind kind = Kind::Scalar;
  // True for collections written with braces or brackets; scalars and aliases keep false.
  bool flow = false;
  // Equal to `end` for an empty value, such as the one after a bare "key:".
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t column = 0;     // characters before `begin` on its line
  std::vector<int> children;  // sequence items; mapping keys and values alternating
};

// Filled by build and const from then on. The offsets in `nodes` hold for this `text` alone, so a
// changed text needs a new State. Nodes refer to each other by index, because the vector moves
// them as it grows.
struct State {
  std::string text;
  yaml::Value value;
  std::vector<Node> nodes;
  // Stays -1 when the text holds no document, for example when it is empty or has comments only.
  int root = -1;
  std::string eol = "\n";
};

}  // namespace detail

namespace {

using detail::Kind;
using detail::Node;
using detail::State;

constexpr std::string_view kReadsBack = "the edited text does not read back as the intended document";

using yaml_event::Event;

// Builds the node index from libyaml's events. libyaml counts its marks in
// characters, so each is mapped to its byte offset.
class Indexer {
 public:
  // Entry k of the table is the byte offset of character k. For "é: 1", where the first letter
  // takes two bytes, it holds 0, 2, 3, 4 and then 5 for the end. The loop needs a lead length of
  // at least 1 to advance.
  Indexer(std::string_view text, State& state) : text_(text), state_(state) {
    std::size_t i = 0;
    if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // the reader skips the mark without counting it
    for (; i < text.size();) {
      byte_at_.push_back(i);
      i += veltranquist_identifiers::unicode::lead_length(static_cast<unsigned char>(text[i]));
    }
    // Gives a mark at the very end of the text an entry of its own.
    byte_at_.push_back(text.size());
  }

  // Pulls the stream start, then either the stream end or a document start followed by the root
  // node. Events after the root are not read. The nested conditions, instead of early returns, let
  // each outcome after a successful initialize reach yaml_parser_delete.
  bool run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    parser_ = &parser;
    bool ok = false;
    Event start;
    if (next(start)) {
      Event doc;
      if (next(doc)) {
        // A stream without a document is a success, with the root left at -1.
        if ((*doc).type == YAML_STREAM_END_EVENT) {
          ok = true;
        } else {
          Event root;
          if (next(root)) {
            state_.root = node(root);
            ok = state_.root >= 0;
          }
        }
      }
    }
    yaml_parser_delete(&parser);
    return ok;
  }

 private:
  bool next(Event& ev) {
    if (!yaml_parser_parse(parser_, ev.get())) return false;
    ev.set_live();
    return true;
  }

  // A mark past the table counts as the end of the text.
  std::size_t byte_of(const yaml_mark_t& mark) const {
    return mark.index < byte_at_.size() ? byte_at_[mark.index] : text_.size();
  }

  // Appends the node before its children are read, so a parent has a lower index than its
  // descendants. For a collection the end set here is that of its start event, and node()
  // overwrites it later.
  int add(Kind kind, bool flow, const yaml_event_t& ev) {
    Node n;
    n.kind = kind;
    n.flow = flow;
    n.begin = byte_of(ev.start_mark);
    n.end = byte_of(ev.end_mark);
    // Kept in characters, not bytes, because it is used as a count of indentation spaces.
    n.column = ev.start_mark.column;
    state_.nodes.push_back(std::move(n));
    return static_cast<int>(state_.nodes.size() - 1);
  }

  // Takes an event already read and consumes the rest of that node, recursing for children.
  // Returns the node's index, or -1 when the parser fails or an event that starts no node turns
  // up.
  int node(const Event& start) {
    const yaml_event_t& ev = *start;
    switch (ev.type) {
      case YAML_SCALAR_EVENT: return add(Kind::Scalar, false, ev);
      case YAML_ALIAS_EVENT: return add(Kind::Alias, false, ev);
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        const bool flow = mapping ? ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                  : ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        const int self = add(mapping ? Kind::Mapping : Kind::Sequence, flow, ev);
        while (true) {
          Event child;
          if (!next(child)) return -1;
          const auto type = (*child).type;
          // The recursive call for a nested collection consumes that collection's own end event,
          // so an end seen here closes this one.
          if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
            // Looked up again by index, since adding children may have reallocated the vector and
            // a reference taken earlier would dangle.
            state_.nodes[self].end = byte_of((*child).end_mark);
            return self;
          }
          const int c = node(child);
          if (c < 0) return -1;
          state_.nodes[self].children.push_back(c);
        }
      }
      default: return -1;
    }
  }

  std::string_view text_;
  State& state_;
  std::vector<std::size_t> byte_at_;
  yaml_parser_t* parser_ = nullptr;
};

// Parses twice: first for the values, which also supplies the error for a malformed text, then for
// the positions. The callers rely on both views listing the pairs of a mapping in the same order.
std::expected<std::shared_ptr<const State>, yaml::ParseError> build(std::string text) {
  auto value = yaml::parse(text);
  if (!value) return std::unexpected(value.error());
  auto state = std::make_shared<State>();
  state->value = std::move(*value);
  // One CRLF anywhere in the text makes the inserted lines end in CRLF too.
  state->eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (!Indexer(text, *state).run()) return std::unexpected(yaml::ParseError{"cannot index the YAML text", 0, 0});
  // Moved last, because the Indexer reads the text through a view.
  state->text = std::move(text);
  return std::shared_ptr<const State>(std::move(state));
}

// ---- formatting ----------------------------------------------------------

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

// Plain only where no YAML 1.1 or 1.2 reader could take the text for anything
// but this string: a letter, "_" or "/" first, a small character set, and none
// of the words that read as booleans or null.
bool plain_ok(std::string_view s, bool flow) {
  // An empty plain scalar would read as null, so the empty string is quoted.
  if (s.empty()) return false;
  const char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '/')) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (plain_char(c)) continue;
    // A colon may stay bare inside a word in block context: "a:b" is written plain there but
    // quoted in flow context. "a:" is quoted in both, as it would read as a key.
    if (c == ':' && !flow && i + 1 < s.size() && s[i + 1] != ' ') continue;
    return false;
  }
  static constexpr std::string_view words[] = {"y",  "Y",    "n",    "N",    "yes",   "Yes",   "YES",   "no", "No",
                                               "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
                                               "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL"};
  if (std::find(std::begin(words), std::end(words), s) != std::end(words)) return false;
  // The YAML library's own test decides on a text that passed the checks above.
  return !yaml::needs_quotes_as_string(s);
}

// A JSON string literal is a YAML double-quoted scalar with the same text.
std::string double_quoted(std::string_view s) {
  std::string out;
  veltranquist_json::append_escaped(out, s);
  return out;
}

bool is_collection(const yaml::Value& v) { return v.is_mapping() || v.is_sequence(); }
bool is_empty_collection(const yaml::Value& v) {
  return (v.is_mapping() && v.as_mapping()->empty()) || (v.is_sequence() && v.as_sequence()->empty());
}

// Keys follow the stricter flow rule even in block mappings, so a key such as "a:b" is quoted.
std::string key_text(std::string_view key) { return format_scalar(yaml::Value(key), true); }

// Block lines of a non-empty collection at `indent`, each ending in `eol`.
// Sequences under a key sit at the key's own indentation, as libyaml writes them.
std::string block_lines(const yaml::Value& v, std::size_t indent, const std::string& eol);

// Gives what follows "key:", line break included. A scalar or empty collection stays on the key's
// line, as in " 1" or " {}"; anything else starts on the next line. With {a: [1]} at indent 0 the
// whole entry becomes "a:", a break, then "- 1" at the same column.
std::string block_tail(const yaml::Value& value, std::size_t indent, const std::string& eol) {
  if (!is_collection(value) || is_empty_collection(value)) return " " + format_scalar(value, false) + eol;
  return eol + block_lines(value, value.is_mapping() ? indent + 2 : indent, eol);
}

std::string block_lines(const yaml::Value& v, std::size_t indent, const std::string& eol) {
  const std::string pad(indent, ' ');
  std::string out;
  if (const auto* map = v.as_mapping()) {
    for (const auto& e : *map) {
      out += pad + format_scalar(e.key, true) + ":" + block_tail(e.value, indent, eol);
    }
    return out;
  }
  for (const auto& item : *v.as_sequence()) {
    if (!is_collection(item) || is_empty_collection(item)) {
      out += pad + "- " + format_scalar(item, false) + eol;
    } else {
      // The item is rendered two columns deeper and its first indentation is cut off, so that "- "
      // takes that place. For {a: 1, b: 2} at indent 0 this gives "- a: 1" and then "  b: 2", with
      // the keys aligned.
      out += pad + "- " + block_lines(item, indent + 2, eol).substr(indent + 2);
    }
  }
  return out;
}

// ---- text positions ------------------------------------------------------

std::size_t line_start(const std::string& t, std::size_t pos) {
  // The search starts one before `pos`, so a position right after a line break is its own line
  // start. Zero is handled apart because `pos - 1` would wrap around.
  const auto nl = pos == 0 ? std::string::npos : t.rfind('\n', pos - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

bool spaces_only(const std::string& t, std::size_t from, std::size_t to) {
  return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to),
                     [](char c) { return c == ' '; });
}

bool at_line_start(const std::string& t, std::size_t pos) { return pos == 0 || t[pos - 1] == '\n'; }

// The offset after the line holding `pos` (the line break included); `pos`
// itself when it starts a line.
std::size_t after_line(const std::string& t, std::size_t pos) {
  // The end mark of a block scalar already lies at the start of the following line; searching on
  // from there would take in that line too.
  if (at_line_start(t, pos)) return pos;
  const auto nl = t.find('\n', pos);
  return nl == std::string::npos ? t.size() : nl + 1;
}

// Replaces the bytes [from, to) by `with`; equal bounds insert. The offsets refer to the text the
// splice was planned on.
struct Splice {
  std::size_t from;
  std::size_t to;
  std::string with;
};

std::string spliced(const std::string& t, const Splice& s) { return t.substr(0, s.from) + s.with + t.substr(s.to); }

// ---- the values the edits must produce -----------------------------------

yaml::Value nest(const KeyPath& path, std::size_t from, const yaml::Value& leaf) {
  yaml::Value v = leaf;
  // The test compares before the decrement, so the body sees the indexes path.size() - 1 down to
  // from + 1, innermost key first.
  for (std::size_t i = path.size(); i-- > from + 1;) {
    yaml::Mapping m;
    m.set(path[i], std::move(v));
    v = yaml::Value(std::move(m));
  }
  return v;
}

// Does to the values what plan_set does to the text. A null root turns into a mapping, but a null
// further down the path counts as a value in the way and gives false, as does an empty path.
bool semantic_set(yaml::Value& root, const KeyPath& path, const yaml::Value& leaf) {
  if (root.is_null()) root = yaml::Value(yaml::Mapping{});
  yaml::Value* node = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    yaml::Mapping* map = node->as_mapping();
    if (!map) return false;
    yaml::Value* next = map->find(path[i]);
    if (!next) {
      map->set(path[i], nest(path, i, leaf));
      return true;
    }
    if (i + 1 == path.size()) {
      *next = leaf;
      return true;
    }
    node = next;
  }
  return false;
}

// Follows the first `count` segments; 0 gives the root itself. The pointer leads into `root`, so
// the caller can change the value there. Null means that a segment is missing or its holder is not
// a mapping.
yaml::Value* semantic_at(yaml::Value& root, const KeyPath& path, std::size_t count) {
  yaml::Value* node = &root;
  for (std::size_t i = 0; i < count; ++i) {
    yaml::Mapping* map = node->as_mapping();
    if (!map) return nullptr;
    node = map->find(path[i]);
    if (!node) return nullptr;
  }
  return node;
}

}  // namespace

std::string join_key(const KeyPath& path) {
  if (path.empty()) return "<root>";
  std::string out;
  for (const auto& s : path) {
    if (!out.empty()) out += '.';
    out += s;
  }
  return out;
}

std::string EditError::message() const { return key + ": " + reason; }

// Collections are accepted too and come out in flow form, which is how block callers get "{}" and
// "[]". Null is written as a word, not left empty. `flow` matters for strings alone, where it
// tightens the plain rule.
std::string format_scalar(const yaml::Value& value, bool flow) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) return "null";
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&s)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return std::to_string(*u);
  if (const double* d = std::get_if<double>(&s)) return yaml::format_float(*d);
  if (const auto* str = value.as_string()) return plain_ok(*str, flow) ? *str : double_quoted(*str);
  return format_flow(value);
}

std::string format_flow(const yaml::Value& value) {
  if (const auto* map = value.as_mapping()) {
    std::string out = "{";
    for (const auto& e : *map) {
      // A size above 1 means that something already follows the opening bracket, so a separator is
      // due.
      if (out.size() > 1) out += ", ";
      out += format_scalar(e.key, true) + ": " + format_flow(e.value);
    }
    return out + "}";
  }
  if (const auto* seq = value.as_sequence()) {
    std::string out = "[";
    for (const auto& item : *seq) {
      if (out.size() > 1) out += ", ";
      out += format_flow(item);
    }
    return out + "]";
  }
  return format_scalar(value, true);
}

// ---- Document ------------------------------------------------------------

namespace {

// What an edit writes: a value rendered by the editor, or source text as given.
struct Payload {
  yaml::Value value;
  // When set, this is written instead of a rendering of `value`, which then holds what the source
  // reads as.
  std::optional<std::string> raw;

  // Tells whether the payload can follow "key: " directly in a block mapping. Source text always
  // can; a rendered collection can when it is empty.
  bool inline_in_block() const { return raw || !is_collection(value) || is_empty_collection(value); }
  std::string inline_text(bool flow) const {
    if (raw) return *raw;
    return flow ? format_flow(value) : format_scalar(value, false);
  }
};

// Plans splices without changing anything; failures come back as a reason. It holds references
// into the State, so an Editor must not be used once a commit has replaced that state.
class Editor {
 public:
  explicit Editor(const State& s) : s_(s), t_(s.text) {}

  const Node& node(int i) const { return s_.nodes[static_cast<std::size_t>(i)]; }

  // Descends through last children until it meets a node whose own end mark is exact, so comments
  // and blank lines after a block collection are not counted as part of it.
  std::size_t content_end(int i) const {
    const Node& n = node(i);
    if (n.flow || n.children.empty() || n.kind == Kind::Scalar || n.kind == Kind::Alias) return n.end;
    if (n.kind == Kind::Mapping) {
      // Children alternate between key and value, so the last key is the second from the end.
      const int key = n.children[n.children.size() - 2];
      return std::max(node(key).end, content_end(n.children.back()));
    }
    return content_end(n.children.back());
  }

  // The end of pair `j` of a mapping (its key when the value is empty).
  std::size_t pair_end(const Node& m, std::size_t j) const {
    return std::max(node(m.children[2 * j]).end, content_end(m.children[2 * j + 1]));
  }

  // A position where a splice that ends a line may go: the line's start when
  // `pos` is one, else after its line break, adding one at the end of the text.
  std::pair<std::size_t, std::string> line_after(std::size_t pos) const {
    const std::size_t at = after_line(t_, pos);
    if (at == t_.size() && !t_.empty() && t_.back() != '\n') return {at, s_.eol};
    return {at, ""};
  }

  // Lines inserted at `at`: at the end of a text without a final line break,
  // the break goes before them instead of after, so the text still ends without one.
  Splice insert_lines(std::size_t pos, std::string lines) const {
    auto [at, before] = line_after(pos);
    // Adding "b: 2" to "a: 1" without a final break puts the break in front and drops the one
    // behind, which gives "a: 1", a break and "b: 2".
    if (!before.empty() && lines.ends_with(s_.eol)) lines.resize(lines.size() - s_.eol.size());
    return Splice{at, at, before + lines};
  }

  // Whole lines [from, to) taken out; at the end of a text without a final line
  // break, the break before them goes too.
  Splice remove_lines(std::size_t from, std::size_t to) const {
    // In "a: 1", a break, "b: 2" without a final break, removing [5, 9) becomes [4, 9), leaving
    // "a: 1" alone. For CRLF both bytes go.
    if (to == t_.size() && !t_.empty() && t_.back() != '\n' && from > 0 && t_[from - 1] == '\n') {
      from -= (from > 1 && t_[from - 2] == '\r') ? 2 : 1;
    }
    return Splice{from, to, ""};
  }

  // Writes the segments from `from` on as nested block lines, two columns deeper per level. The
  // path a, b with value 1 at indent 0 gives "a:" and then "  b: 1". An empty source text leaves
  // the bare key, without a trailing space.
  std::string entry_lines(const KeyPath& path, std::size_t from, const Payload& p, std::size_t indent) const {
    const std::string pad(indent, ' ');
    if (from + 1 < path.size()) {
      return pad + key_text(path[from]) + ":" + s_.eol + entry_lines(path, from + 1, p, indent + 2);
    }
    if (p.raw) return pad + key_text(path[from]) + ":" + (p.raw->empty() ? "" : " " + *p.raw) + s_.eol;
    return pad + key_text(path[from]) + ":" + block_tail(p.value, indent, s_.eol);
  }

  // The flow counterpart of entry_lines: the path a, b with value 1 gives "a: {b: 1}". The caller
  // adds the separator to neighbouring pairs.
  std::string flow_entry(const KeyPath& path, std::size_t from, const Payload& p) const {
    if (from + 1 < path.size()) return key_text(path[from]) + ": {" + flow_entry(path, from + 1, p) + "}";
    const std::string v = p.inline_text(true);
    return key_text(path[from]) + (v.empty() ? ":" : ": " + v);
  }

  std::expected<Splice, std::string> insert_entry(int map, const KeyPath& path, std::size_t from,
                                                  const Payload& p) const {
    const Node& m = node(map);
    if (m.flow) {
      // The end mark lies just past the closing brace, so the brace is one byte before it. The
      // check below confirms that before anything is inserted.
      const std::size_t close = m.end - 1;
      if (m.end == 0 || t_[close] != '}') return std::unexpected("an unexpected flow mapping layout");
      if (m.children.empty()) return Splice{close, close, flow_entry(path, from, p)};
      // Inserting after the last pair rather than before the brace keeps the inner spacing: "{a: 1
      // }" becomes "{a: 1, b: 2 }".
      const std::size_t at = pair_end(m, m.children.size() / 2 - 1);
      return Splice{at, at, ", " + flow_entry(path, from, p)};
    }
    // New keys line up with the first key of the mapping. A block mapping has at least one pair,
    // so that child exists.
    return insert_lines(content_end(map), entry_lines(path, from, p, node(m.children[0]).column));
  }

  // Swaps the value's own bytes when the mapping is flow, or when old and new value both fit
  // behind the key. Otherwise it rewrites everything from the colon to the end of the old content,
  // including a comment on the key's line.
  std::expected<Splice, std::string> replace_value(int map, std::size_t j, const Payload& p) const {
    const Node& m = node(map);
    const Node& key = node(m.children[2 * j]);
    const int value = m.children[2 * j + 1];
    const Node& v = node(value);
    const bool simple = v.kind == Kind::Scalar || v.kind == Kind::Alias || v.flow;
    if (m.flow || (simple && p.inline_in_block())) {
      std::string with = p.inline_text(m.flow);
      // An empty value sits directly behind the colon. Without the added space "a:" would become
      // "a:1", which reads as one scalar and not as a pair.
      if (v.begin == v.end && v.begin > 0 && t_[v.begin - 1] == ':' && !with.empty()) with = " " + with;
      std::size_t from = v.begin;
      if (with.empty()) {
        // An empty value written back as the key alone, without the space that led to the old one.
        while (from > 0 && t_[from - 1] == ' ') --from;
        // The spaces are dropped only if they lead back to the colon, as in "a: 1" becoming "a:".
        // Otherwise the splice starts at the old value again.
        if (from == 0 || t_[from - 1] != ':') from = v.begin;
      }
      return Splice{from, v.end, with};
    }
    std::size_t colon = key.end;
    while (colon < t_.size() && (t_[colon] == ' ' || t_[colon] == '\t')) ++colon;
    if (colon >= t_.size() || t_[colon] != ':') return std::unexpected("an unexpected mapping layout");
    const std::size_t to = content_end(value);
    std::string with;
    if (p.inline_in_block()) {
      const std::string text = p.inline_text(false);
      with = text.empty() ? "" : " " + text;
    } else {
      // A mapping must be indented deeper than its key, while a sequence may start at the key's
      // own column.
      const std::size_t indent = p.value.is_mapping() ? key.column + 2 : key.column;
      with = s_.eol + block_lines(p.value, indent, s_.eol);
      // The break after the old value stays in the text, so the new lines give up their last one.
      // Setting `a` to {d: 3} in "a:", "  b: 1", "c: 2" replaces [2, 9) and keeps the break at 9.
      with.resize(with.size() - s_.eol.size());
    }
    // Here the old value included its final line break, as a block scalar does, so the new text
    // has to supply one or the next key would join this line.
    if (at_line_start(t_, to)) with += s_.eol;
    return Splice{colon + 1, to, with};
  }

  // Removes pair `j` of a mapping that keeps others (or is the root).
  std::expected<Splice, std::string> remove_pair(int map, std::size_t j) const {
    const Node& m = node(map);
    const std::size_t pairs = m.children.size() / 2;
    if (m.flow) {
      if (pairs == 1) {
        // Searched from the start mark, because an anchor or tag may stand before the brace.
        const auto open = t_.find('{', m.begin);
        if (open == std::string::npos || open + 1 > m.end - 1)
          return std::unexpected("an unexpected flow mapping layout");
        return Splice{open + 1, m.end - 1, ""};
      }
      // The comma goes with the pair: in "{a: 1, b: 2}" removing `b` cuts ", b: 2", while removing
      // `a` cuts "a: 1, " up to the next key.
      if (j > 0) return Splice{pair_end(m, j - 1), pair_end(m, j), ""};
      return Splice{node(m.children[0]).begin, node(m.children[2]).begin, ""};
    }
    const Node& key = node(m.children[2 * j]);
    const std::size_t ls = line_start(t_, key.begin);
    // The key starts its line, so its lines go whole, along with a comment at the end of the last
    // one.
    if (spaces_only(t_, ls, key.begin)) return remove_lines(ls, after_line(t_, pair_end(m, j)));
    // Something other than spaces precedes the key on its line and must stay, so the next key is
    // drawn up into its place. The last pair has no such successor and is refused.
    if (j + 1 < pairs) return Splice{key.begin, node(m.children[2 * j + 2]).begin, ""};
    return std::unexpected("an unexpected mapping layout");
  }

  // The "-" of a block sequence item and the start of its line, when only
  // spaces precede it there.
  std::optional<std::pair<std::size_t, std::size_t>> dash_of(const Node& item) const {
    std::size_t i = item.begin;
    while (i > 0 && t_[i - 1] == ' ') --i;
    if (i == 0 || t_[i - 1] != '-') return std::nullopt;
    const std::size_t dash = i - 1;
    const std::size_t ls = line_start(t_, dash);
    // In "- - x" the inner dash has another dash before it, and taking its whole line would take
    // the outer item along, so there is no result.
    if (!spaces_only(t_, ls, dash)) return std::nullopt;
    return std::pair{dash, ls};
  }

  // Expects an index within the sequence. Flow items go with the comma before them, the first one
  // with the comma after it; a sole item leaves the empty brackets.
  std::expected<Splice, std::string> remove_item(int seq, std::size_t index) const {
    const Node& s = node(seq);
    const std::size_t count = s.children.size();
    if (s.flow) {
      if (count == 1) {
        const auto open = t_.find('[', s.begin);
        if (open == std::string::npos || open + 1 > s.end - 1)
          return std::unexpected("an unexpected flow sequence layout");
        return Splice{open + 1, s.end - 1, ""};
      }
      if (index > 0) return Splice{content_end(s.children[index - 1]), content_end(s.children[index]), ""};
      return Splice{node(s.children[0]).begin, node(s.children[1]).begin, ""};
    }
    const Node& item = node(s.children[index]);
    auto dash = dash_of(item);
    if (!dash) return std::unexpected("an unexpected sequence layout");
    // Cuts from the start of the dash's line, so the marker and indentation go with the item.
    return remove_lines(dash->second, after_line(t_, content_end(s.children[index])));
  }

  std::expected<Splice, std::string> append(int seq, const yaml::Value& item) const {
    const Node& s = node(seq);
    if (s.flow) {
      const std::size_t close = s.end - 1;
      if (s.end == 0 || t_[close] != ']') return std::unexpected("an unexpected flow sequence layout");
      if (s.children.empty()) return Splice{close, close, format_flow(item)};
      const std::size_t at = content_end(s.children.back());
      return Splice{at, at, ", " + format_flow(item)};
    }
    const Node& last = node(s.children.back());
    auto dash = dash_of(last);
    if (!dash) return std::unexpected("an unexpected sequence layout");
    // Indentation, dash and spacing are copied from the last item, so "  -   x" is followed by
    // another "  -   ".
    const std::string prefix = t_.substr(dash->second, last.begin - dash->second);
    std::string line;
    if (!is_collection(item) || is_empty_collection(item)) {
      line = prefix + format_scalar(item, false) + s_.eol;
    } else {
      // Rendering at the prefix's width aligns the later lines of the item with its first one,
      // whose indentation the prefix replaces.
      line = prefix + block_lines(item, prefix.size(), s_.eol).substr(prefix.size());
    }
    return insert_lines(content_end(s.children.back()), std::move(line));
  }

 private:
  const State& s_;
  const std::string& t_;
};

// The nodes and values along a path through mappings.
struct Step {
  int map;           // the mapping node holding the pair
  std::size_t pair;  // its index there
};

struct Walk {
  std::vector<Step> steps;  // one per segment found
  int node = -1;            // the node of the last segment found (the root when none)
  bool complete = false;
  bool blocked = false;  // a step that is not a mapping (or an alias) is in the way
};

// Moves through values and nodes together, using the pair's index in one as its index in the
// other. If a key is missing, neither flag is set: `node` is then the mapping that lacks it, and
// steps.size() is the index of the missing segment.
Walk walk(const State& s, const KeyPath& path) {
  Walk w;
  w.node = s.root;
  const yaml::Value* value = &s.value;
  for (const auto& seg : path) {
    const Node* n = w.node >= 0 ? &s.nodes[static_cast<std::size_t>(w.node)] : nullptr;
    const yaml::Mapping* map = value->as_mapping();
    // Both views must show a mapping. An alias to a mapping passes the value test but fails the
    // kind test, which keeps edits from writing through it.
    if (!n || n->kind != Kind::Mapping || !map) {
      // No node and a null value mean an empty text, where a first key can still be written, so
      // that case is not blocked.
      w.blocked = n != nullptr || !value->is_null();
      return w;
    }
    std::size_t j = 0;
    const yaml::Value* next = nullptr;
    for (; j < map->size(); ++j) {
      const auto& e = map->entries()[j];
      // String keys alone can match, so a key that reads as a number is not found by its digits.
      if (const auto* k = e.key.as_string(); k && *k == seg) {
        next = &e.value;
        break;
      }
    }
    if (!next) return w;
    w.steps.push_back(Step{w.node, j});
    w.node = n->children[2 * j + 1];
    value = next;
  }
  w.complete = true;
  return w;
}

}  // namespace

// Starts with an empty text and no root; the first set writes its entry at indent 0.
Document::Document() : state_(std::make_shared<State>()) {}
Document::~Document() = default;
// Copies share one State. An edit points its own Document at a new State, so the other copies keep
// theirs.
Document::Document(const Document&) = default;
Document& Document::operator=(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::Document(std::shared_ptr<const State> state) : state_(std::move(state)) {}

std::expected<Document, yaml::ParseError> Document::parse(std::string_view text) {
  auto state = build(std::string(text));
  if (!state) return std::unexpected(state.error());
  return Document(std::move(*state));
}

const std::string& Document::text() const { return state_->text; }
bool Document::has_root() const { return state_->root >= 0; }
const yaml::Value& Document::value() const { return state_->value; }

// Goes by values alone, without regard to the node index, so it does not stop at an alias as walk
// does. The pointer belongs to the current state, and a successful edit may free it. An empty path
// gives the root.
const yaml::Value* Document::find(const KeyPath& path) const {
  const yaml::Value* node = &state_->value;
  for (const auto& seg : path) {
    const yaml::Mapping* map = node->as_mapping();
    if (!map) return nullptr;
    node = map->find(seg);
    if (!node) return nullptr;
  }
  return node;
}

std::optional<std::string> Document::source(const KeyPath& path) const {
  const Walk w = walk(*state_, path);
  if (!w.complete || w.node < 0) return std::nullopt;
  const Editor ed(*state_);
  const Node& n = ed.node(w.node);
  const std::string& t = state_->text;
  const std::size_t end = ed.content_end(w.node);
  // The first line's indentation lies before `begin`, so it is put back below; without it the
  // first key would stand further left than the others. set_source takes the resulting leading
  // space as the sign of a block collection.
  if (n.kind == Kind::Scalar || n.kind == Kind::Alias || n.flow) return t.substr(n.begin, end - n.begin);
  // A block collection, laid out as a document of its own.
  return std::string(n.column, ' ') + t.substr(n.begin, end - n.begin);
}

// The last step of each edit, and the place where an existing Document takes on a new state. On
// failure `state_` is untouched. A text that does not parse and one that reads as something else
// give the same reason.
std::expected<void, EditError> Document::commit(std::string text, const yaml::Value& expected, const KeyPath& path) {
  auto next = build(std::move(text));
  // A root mapping whose last key went leaves a text without a document.
  const bool emptied = next && (*next)->root < 0 && is_empty_collection(expected) && expected.is_mapping();
  if (!next || ((*next)->value != expected && !emptied)) {
    return std::unexpected(EditError{join_key(path), std::string(kReadsBack)});
  }
  state_ = std::move(*next);
  return {};
}

namespace {

// Needs a path that is not empty. Without a document the entry goes to the end of the text, after
// any comments; a missing segment is inserted into the deepest mapping found; an existing value is
// replaced.
std::expected<Splice, std::string> plan_set(const State& s, const KeyPath& path, const Payload& p) {
  const Editor ed(s);
  const Walk w = walk(s, path);
  if (w.blocked) return std::unexpected("a value on the way is not a mapping");
  if (s.root < 0) return ed.insert_lines(s.text.size(), ed.entry_lines(path, 0, p, 0));
  if (!w.complete) {
    const int map = w.node;
    return ed.insert_entry(map, path, w.steps.size(), p);
  }
  const Step& last = w.steps.back();
  return ed.replace_value(last.map, last.pair, p);
}

}  // namespace

std::expected<void, EditError> Document::set(const KeyPath& path, const yaml::Value& value) {
  if (path.empty()) return std::unexpected(EditError{join_key(path), "the root cannot be replaced"});
  // An equal value leaves the text alone, so its spelling survives. A missing key is still written
  // when the new value is null, since find then returns no pointer.
  if (const yaml::Value* current = find(path); current && *current == value) return {};
  // The expected result is made from the old values, not from the new text, so that commit
  // compares two separate derivations.
  yaml::Value expected = state_->value;
  if (!semantic_set(expected, path, value)) {
    return std::unexpected(EditError{join_key(path), "a value on the way is not a mapping"});
  }
  auto splice = plan_set(*state_, path, Payload{value, std::nullopt});
  if (!splice) return std::unexpected(EditError{join_key(path), splice.error()});
  return commit(spliced(state_->text, *splice), expected, path);
}

std::expected<void, EditError> Document::set_source(const KeyPath& path, std::string_view source) {
  if (path.empty()) return std::unexpected(EditError{join_key(path), "the root cannot be replaced"});
  auto value = yaml::parse(source);
  if (!value) return std::unexpected(EditError{join_key(path), "the source does not read: " + value.error().message()});
  const bool one_line = source.find('\n') == std::string_view::npos && source.find('\r') == std::string_view::npos;
  // Recognises what source() returns for a block collection, by its leading space or by several
  // lines that read as a collection. Such text cannot stand behind a key, so its values are
  // rendered anew and comments in it are not carried over.
  const bool block = !source.empty() && (source[0] == ' ' || (!one_line && is_collection(*value)));
  if (block) return set(path, *value);  // a block collection: written afresh at its new place
  // Unlike set, this also compares the spelling: replacing x by "x" in quotes keeps the value but
  // still changes the text.
  if (const yaml::Value* current = find(path); current && *current == *value && source_matches(path, source)) {
    return {};
  }
  yaml::Value expected = state_->value;
  if (!semantic_set(expected, path, *value)) {
    return std::unexpected(EditError{join_key(path), "a value on the way is not a mapping"});
  }
  auto splice = plan_set(*state_, path, Payload{*value, std::string(source)});
  if (!splice) return std::unexpected(EditError{join_key(path), splice.error()});
  return commit(spliced(state_->text, *splice), expected, path);
}

// Joins the entries into one splice and one commit, which saves a parse per entry. Cases that the
// joined form does not cover fall back to single sets; if one of those fails, the entries set
// before it remain.
std::expected<void, EditError> Document::add_all(const KeyPath& path,
                                                 const std::vector<std::pair<std::string, yaml::Value>>& entries) {
  const auto one_by_one = [&](std::size_t from) -> std::expected<void, EditError> {
    for (std::size_t i = from; i < entries.size(); ++i) {
      KeyPath at = path;
      at.push_back(entries[i].first);
      if (auto r = set(at, entries[i].second); !r) return r;
    }
    return {};
  };
  if (entries.empty()) return {};
  std::size_t first = 0;
  // A missing target has no node to attach the batch to, so the first entry creates it and the
  // batch starts with the second.
  if (!find(path)) {
    KeyPath at = path;
    at.push_back(entries[0].first);
    if (auto r = set(at, entries[0].second); !r) return r;
    first = 1;
  }
  // Has to follow the set above, which may have replaced the state these nodes and values belong
  // to.
  const Walk w = walk(*state_, path);
  const yaml::Value* target = find(path);
  if (!w.complete || w.node < 0 || !target || !target->as_mapping()) return one_by_one(first);
  const Editor ed(*state_);
  const Node& m = ed.node(w.node);
  if (m.kind != Kind::Mapping || (!m.flow && m.children.empty())) return one_by_one(first);
  yaml::Value expected = state_->value;
  std::string lines;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const auto& [key, value] = entries[i];
    // An existing key needs its value replaced rather than a second pair, which set does.
    if (target->as_mapping()->find(key)) return one_by_one(first);
    KeyPath at = path;
    at.push_back(key);
    if (!semantic_set(expected, at, value)) return one_by_one(first);
    const Payload p{value, std::nullopt};
    if (m.flow) {
      lines += (lines.empty() ? "" : ", ") + ed.flow_entry({key}, 0, p);
    } else {
      lines += ed.entry_lines({key}, 0, p, ed.node(m.children[0]).column);
    }
  }
  // Reached when the sole entry was already written while creating the mapping.
  if (lines.empty()) return {};
  Splice splice;
  if (m.flow) {
    const std::size_t close = m.end - 1;
    if (m.end == 0 || state_->text[close] != '}') return one_by_one(first);
    const std::size_t at = m.children.empty() ? close : ed.pair_end(m, m.children.size() / 2 - 1);
    splice = Splice{at, at, (m.children.empty() ? "" : ", ") + lines};
  } else {
    splice = ed.insert_lines(ed.content_end(w.node), std::move(lines));
  }
  // A layout the joined entries do not serve is left to the single edits, which refuse it.
  if (auto r = commit(spliced(state_->text, splice), expected, path); !r) return one_by_one(first);
  return {};
}

// Cuts the pairs of a block mapping from one working copy of the text and commits once. Flow
// mappings, the root and unusual layouts go through single removals, where an error leaves the
// earlier removals in place.
std::expected<void, EditError> Document::remove_all(const KeyPath& path, const std::vector<std::string>& keys) {
  const auto one_by_one = [&]() -> std::expected<void, EditError> {
    for (const auto& key : keys) {
      KeyPath at = path;
      at.push_back(key);
      if (auto r = remove(at); !r) return std::unexpected(r.error());
    }
    return {};
  };
  const yaml::Value* target = find(path);
  const Walk w = walk(*state_, path);
  if (path.empty() || !target || !target->as_mapping() || !w.complete || w.node < 0) return one_by_one();
  const Editor ed(*state_);
  const Node& m = ed.node(w.node);
  if (m.kind != Kind::Mapping || m.flow) return one_by_one();
  // The pairs that go, by index; a key named twice or missing is left to `remove`.
  std::vector<std::size_t> gone;
  const auto& entries = target->as_mapping()->entries();
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const auto* k = entries[j].key.as_string();
    if (k && std::find(keys.begin(), keys.end(), *k) != keys.end()) gone.push_back(j);
  }
  // None of the keys is present, which counts as success, just as a single removal of a missing
  // key does.
  if (gone.empty()) return {};
  if (gone.size() == entries.size()) {
    // Every key goes: the mapping is pruned as the last single removal would.
    if (auto r = remove(path); !r) return std::unexpected(r.error());
    return {};
  }
  yaml::Value expected = state_->value;
  yaml::Value* holder = semantic_at(expected, path, path.size());
  if (!holder || !holder->as_mapping()) return one_by_one();
  std::string text = state_->text;
  // Runs from the last pair to the first. The offsets come from the original text, and a cut
  // shifts only what follows it, so those of the earlier pairs still hold.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    const Node& key = ed.node(m.children[2 * *it]);
    const std::size_t ls = line_start(text, key.begin);
    if (!spaces_only(text, ls, key.begin)) return one_by_one();
    const auto splice = ed.remove_lines(ls, after_line(text, ed.pair_end(m, *it)));
    if (splice.to > text.size()) return one_by_one();
    text = spliced(text, splice);
    // `entries` belongs to the current state and not to `expected`, so erasing here leaves the
    // indexes in `gone` valid.
    holder->as_mapping()->erase(*entries[*it].key.as_string());
  }
  // The state has not changed up to here, so the fallback starts again from the original text.
  if (auto r = commit(std::move(text), expected, path); !r) return one_by_one();
  return {};
}

bool Document::source_matches(const KeyPath& path, std::string_view source) const {
  const auto current = this->source(path);
  return current && *current == source;
}

// Gives true when something was removed, false when the path does not exist, and an error when a
// value other than a mapping is in the way or the layout is refused.
std::expected<bool, EditError> Document::remove(const KeyPath& path, bool prune) {
  if (path.empty()) return std::unexpected(EditError{join_key(path), "the root cannot be removed"});
  const Walk w = walk(*state_, path);
  if (w.blocked) return std::unexpected(EditError{join_key(path), "a value on the way is not a mapping"});
  if (!w.complete) return false;
  const Editor ed(*state_);
  // The highest mapping below the root that the removal would leave empty goes instead.
  std::size_t level = path.size() - 1;
  while (prune && level > 0 && ed.node(w.steps[level].map).children.size() == 2) --level;

  // `level` now names the segment to erase. With {a: {b: {c: 1}, d: 2}} and the path a, b, c,
  // pruning moves it from 2 to 1: `b` held nothing but `c`, while `a` still has `d`.
  yaml::Value expected = state_->value;
  yaml::Value* holder = semantic_at(expected, path, level);
  if (!holder || !holder->as_mapping()) return std::unexpected(EditError{join_key(path), std::string(kReadsBack)});
  holder->as_mapping()->erase(path[level]);

  const Step& step = w.steps[level];
  const Node& map = ed.node(step.map);
  std::expected<Splice, std::string> splice;
  // Cutting the lines would leave a bare "key:", which reads as null and not as an empty mapping.
  // The root has no parent pair to rewrite, so it takes the other branch, and commit accepts the
  // emptied text.
  if (!map.flow && map.children.size() == 2 && level > 0) {
    // The last key of a nested block mapping: the mapping stays, written "{}".
    const Step& parent = w.steps[level - 1];
    splice = ed.replace_value(parent.map, parent.pair, Payload{yaml::Value(yaml::Mapping{}), std::nullopt});
  } else {
    splice = ed.remove_pair(step.map, step.pair);
  }
  if (!splice) return std::unexpected(EditError{join_key(path), splice.error()});
  if (auto r = commit(spliced(state_->text, *splice), expected, path); !r) return std::unexpected(r.error());
  return true;
}

// An empty path addresses a root sequence. The value must be a sequence and so must the node: an
// alias to one passes the first test and is refused at the second.
std::expected<void, EditError> Document::append(const KeyPath& path, const yaml::Value& item) {
  const Walk w = walk(*state_, path);
  yaml::Value expected = state_->value;
  yaml::Value* seq = semantic_at(expected, path, path.size());
  if (!w.complete || w.node < 0 || !seq || !seq->as_sequence()) {
    return std::unexpected(EditError{join_key(path), "not a sequence"});
  }
  seq->as_sequence()->push_back(item);
  const Editor ed(*state_);
  auto splice = ed.node(w.node).kind == Kind::Sequence
                    ? ed.append(w.node, item)
                    : std::expected<Splice, std::string>(std::unexpected("an alias"));
  if (!splice) return std::unexpected(EditError{join_key(path), splice.error()});
  return commit(spliced(state_->text, *splice), expected, path);
}

std::expected<void, EditError> Document::remove_item(const KeyPath& path, std::size_t index) {
  const Walk w = walk(*state_, path);
  yaml::Value expected = state_->value;
  yaml::Value* seq = semantic_at(expected, path, path.size());
  // The index is checked against the values before the erase and before the planner uses it on the
  // node's children.
  if (!w.complete || w.node < 0 || !seq || !seq->as_sequence() || index >= seq->as_sequence()->size()) {
    return std::unexpected(EditError{join_key(path), "no such sequence item"});
  }
  auto& items = *seq->as_sequence();
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  const Editor ed(*state_);
  const Node& node = ed.node(w.node);
  // This error stands if neither branch below applies, which means that the node is not itself a
  // sequence.
  std::expected<Splice, std::string> splice = std::unexpected(std::string("an alias"));
  // The sole item of a block sequence under a key is replaced by "[]", since the bare key would
  // read as null. Flow sequences keep their brackets and need no such step.
  if (node.kind == Kind::Sequence && !node.flow && node.children.size() == 1 && !w.steps.empty()) {
    const Step& parent = w.steps.back();
    splice = ed.replace_value(parent.map, parent.pair, Payload{yaml::Value(yaml::Sequence{}), std::nullopt});
  } else if (node.kind == Kind::Sequence) {
    splice = ed.remove_item(w.node, index);
  }
  if (!splice) return std::unexpected(EditError{join_key(path), splice.error()});
  return commit(spliced(state_->text, *splice), expected, path);
}

}  // namespace veltranquist_models::yaml_doc
