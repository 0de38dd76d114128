#pragma once
// A parsed JSON text kept as a flat tape of nodes. Objects keep every member in
// text order, duplicates included, so that each reader decides what a repeated
// key means; every node remembers where it stands in the text for messages.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_json/error.hpp>

namespace veltranquist_json {

enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };

// 16 bytes: the end offset shares its word with the kind and the arena flag, so
// documents are limited to 256 MiB.
struct Node {
  std::uint32_t begin = 0;    // offset of the first byte
  std::uint32_t packed_ = 0;  // end offset, kind and arena flag: use the accessors
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
    struct {
      std::uint32_t a;  // String: offset; Array/Object: element or member count
      std::uint32_t b;  // String: length; Array/Object: index of the node after the subtree
    } span;
  };
  Node() : i(0) {}

  static constexpr std::uint32_t kMaxOffset = (1u << 28) - 1;
  Kind kind() const { return static_cast<Kind>((packed_ >> 28) & 0x7); }
  std::uint32_t end() const { return packed_ & kMaxOffset; }
  // String: the text lives in the arena (it had escapes).
  bool in_arena() const { return (packed_ >> 31) != 0; }
  void set_kind(Kind k) { packed_ = (packed_ & ~(0x7u << 28)) | (static_cast<std::uint32_t>(k) << 28); }
  void set_end(std::uint32_t e) { packed_ = (packed_ & ~kMaxOffset) | (e & kMaxOffset); }
  void set_in_arena() { packed_ |= 1u << 31; }
};
static_assert(sizeof(Node) == 16);

struct ParseOptions {
  std::size_t max_depth = 128;
};

class Document {
 public:
  // Parses exactly one JSON value followed by nothing but white space.
  [[nodiscard]] static std::expected<Document, Error> parse(std::string_view text, ParseOptions opts = {});

  // Builds a document node by node (used to read other formats with the same readers).
  Document() = default;

  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  std::string_view text() const { return text_; }
  std::string_view string_at(const Node& n) const {
    const char* base = n.in_arena() ? arena_.data() : text_.data();
    return {base + n.span.a, n.span.b};
  }
  // 1-based line and the column as the count of bytes before `offset` on its line.
  void position(std::uint32_t offset, std::size_t& line, std::size_t& column) const;

  // Positions are resolved through this table instead of the text when set
  // (documents built from another format, e.g. TOML line/column pairs).
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& external_positions() { return external_positions_; }
  bool has_external_positions() const { return !external_positions_.empty(); }

  // Builder interface.
  std::uint32_t push(Kind k, std::uint32_t begin = 0, std::uint32_t end = 0) {
    emplace(k, begin, end);
    return size() - 1;
  }
  std::uint32_t push_string(std::string_view s, std::uint32_t begin = 0, std::uint32_t end = 0);
  Node& mutable_node(std::uint32_t i) { return nodes_[i]; }

 private:
  friend class TapeBuilder;
  // The new last node, laid down in place: the parser's tape grows a node per value.
  Node& emplace(Kind k, std::uint32_t begin, std::uint32_t end) {
    Node& n = nodes_.emplace_back();
    n.begin = begin;
    n.set_kind(k);
    n.set_end(end);
    return n;
  }

  std::string_view text_;
  std::vector<Node> nodes_;
  std::string arena_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> external_positions_;
};

}  // namespace veltranquist_json
