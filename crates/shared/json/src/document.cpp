/*
 * Parses JSON text into a flat tape of nodes and resolves offsets to lines and columns.
 * Document::parse runs Boost's parser, whose events drive TapeBuilder; it appends a node per event
 * and follows with its own cursor to learn where each token stands. Containers are opened with a
 * placeholder and completed when they close. Strings without escapes remain views of the caller's
 * text, which must therefore outlive the document, while decoded ones are copied to the arena.
 */
#include <veltranquist_json/document.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <veltranquist_json/white_space.hpp>

namespace veltranquist_json {

std::string Error::message() const {
  // Lines count from 1, so 0 marks an error without a position.
  if (line == 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void Document::position(std::uint32_t offset, std::size_t& line, std::size_t& column) const {
  if (!external_positions_.empty()) {
    // With a table the offset is an index into it, and one past the end is clamped to the last
    // entry.
    auto idx = std::min<std::size_t>(offset, external_positions_.size() - 1);
    line = external_positions_[idx].first;
    column = external_positions_[idx].second;
    return;
  }
  std::size_t end = std::min<std::size_t>(offset, text_.size());
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = end - line_start;
}

std::uint32_t Document::push_string(std::string_view s, std::uint32_t begin, std::uint32_t end) {
  auto i = push(Kind::String, begin, end);
  nodes_[i].set_in_arena();
  // The arena size is taken before the append because it is where the new bytes will start: with 5
  // bytes present, "abc" gets offset 5 and length 3. An offset, unlike a pointer, stays valid when
  // the arena grows.
  nodes_[i].span.a = static_cast<std::uint32_t>(arena_.size());
  nodes_[i].span.b = static_cast<std::uint32_t>(s.size());
  arena_.append(s);
  return i;
}

// Receives the parser's events and lays down the tape. Boost's events carry no
// offsets, so the builder walks a cursor through the (already validated) text
// alongside them.
class TapeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  // Copies the view of the text, so the document's text_ must be set before the builder is
  // constructed.
  explicit TapeBuilder(Document* doc) : doc_(doc), text_(doc->text_) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) { return open(Kind::Array); }
  bool on_array_end(std::size_t n, boost::system::error_code&) { return close(n); }
  bool on_object_begin(boost::system::error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t n, boost::system::error_code&) { return close(n); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    finish_string(s, n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    finish_string(s, n);
    return true;
  }

  // Parts of a number need no buffering, since number_length measures the whole token in the text.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) {
    auto& n = scalar(Kind::Int64, number_length());
    n.i = v;
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code&) {
    auto& n = scalar(Kind::Uint64, number_length());
    n.u = v;
    return true;
  }
  bool on_double(double v, boost::json::string_view, boost::system::error_code&) {
    auto len = number_length();
    auto& n = scalar(Kind::Double, len);
    // Boost's fast path may be off by one unit in the last place; the standard
    // library's conversion is exact, which keeps numbers round-tripping.
    double exact = 0;
    // Parses the same bytes again from the node's own range. If from_chars reports an error, such
    // as out of range, Boost's value is kept.
    auto r = std::from_chars(text_.data() + n.begin, text_.data() + n.end(), exact);
    n.d = (r.ec == std::errc{}) ? exact : v;
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    // The lengths of the words true and false move the cursor past the token.
    auto& n = scalar(Kind::Bool, v ? 4 : 5);
    n.b = v;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    scalar(Kind::Null, 4);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Commas and colons are skipped like white space, as the parser checks the grammar. Strings are
  // stepped over whole, so the separators inside them are never looked at here.
  void skip_separators() {
    while (cursor_ < text_.size()) {
      char c = text_[cursor_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++cursor_;
      } else {
        break;
      }
    }
  }

  // Measures without moving the cursor past the number; scalar does that. In [1, -2.5e3] the
  // second number starts at 4 and the scan stops at the bracket at 10, giving 6.
  std::uint32_t number_length() {
    skip_separators();
    std::size_t i = cursor_;
    while (i < text_.size()) {
      char c = text_[i];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i;
      } else {
        break;
      }
    }
    return static_cast<std::uint32_t>(i - cursor_);
  }

  // The returned reference is valid only until the next node is added, because the tape may then
  // move.
  Node& scalar(Kind k, std::uint32_t len) {
    skip_separators();
    auto begin = static_cast<std::uint32_t>(cursor_);
    cursor_ += len;
    return doc_->emplace(k, begin, static_cast<std::uint32_t>(cursor_));
  }

  bool open(Kind k) {
    skip_separators();
    auto begin = static_cast<std::uint32_t>(cursor_);
    ++cursor_;
    // The size before the append is the index of the new node. An index is stored because
    // references would not survive the growth of the tape.
    stack_.push_back(doc_->size());
    doc_->emplace(k, begin, 0);
    return true;
  }

  bool close(std::size_t count) {
    skip_separators();
    ++cursor_;  // the closing bracket
    auto i = stack_.back();
    stack_.pop_back();
    auto& n = doc_->nodes_[i];
    n.set_end(static_cast<std::uint32_t>(cursor_));
    n.span.a = static_cast<std::uint32_t>(count);
    // All descendants are on the tape by now, so its size is the index after the subtree. For
    // {"a":[1,2]} the array is node 2 and closes with count 2 and end index 5; the object closes
    // with count 1 and the same 5.
    n.span.b = doc_->size();
    return true;
  }

  void finish_string(boost::json::string_view last, std::size_t total) {
    // A string without escapes comes straight from the text: it says where it
    // stands, with no scan for its closing quote.
    const auto at = reinterpret_cast<std::uintptr_t>(last.data());
    // Addresses are compared as integers because the view may point into another buffer, where
    // comparing pointers for order has no defined result.
    const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
    if (pending_.empty() && last.size() == total && at > base && at + total < base + text_.size()) {
      const std::size_t open = at - base - 1;
      const std::size_t end = open + total + 2;
      // Both quotes must surround the view before its place is accepted. In ["ab"] the view starts
      // at 2, so open is 1, end is 5, and the node stores offset 2 and length 2.
      if (text_[open] == '"' && text_[end - 1] == '"') {
        cursor_ = end;
        auto& n = doc_->emplace(Kind::String, static_cast<std::uint32_t>(open), static_cast<std::uint32_t>(end));
        n.span.a = static_cast<std::uint32_t>(open + 1);
        n.span.b = static_cast<std::uint32_t>(total);
        return;
      }
    }
    finish_split_string(last, total);
  }

  // A string with escapes or given in parts: out of line, so that the common
  // case above saves no registers for it.
  [[gnu::noinline]] void finish_split_string(boost::json::string_view last, std::size_t total) {
    skip_separators();
    std::size_t begin = cursor_;
    std::size_t i = begin + 1;
    // Find the closing quote; the parser has validated the escapes already.
    while (i < text_.size()) {
      const char* p = static_cast<const char*>(std::memchr(text_.data() + i, '"', text_.size() - i));
      if (!p) {
        i = text_.size();
        break;
      }
      std::size_t q = static_cast<std::size_t>(p - text_.data());
      std::size_t backslashes = 0;
      while (q - backslashes > begin + 1 && text_[q - backslashes - 1] == '\\') ++backslashes;
      // An even run of backslashes consists of escaped backslashes, so the quote closes the
      // string; an odd run escapes the quote. In "a\"b" the quote at 3 follows one backslash and
      // is passed over, and the one at 5 closes.
      if (backslashes % 2 == 0) {
        i = q;
        break;
      }
      i = q + 1;
    }
    std::size_t end = i + 1;
    cursor_ = end;
    std::size_t raw_len = end - begin - 2;
    // A decoded escape is shorter than its source, so equal lengths mean there were none and the
    // text can be used directly. For "a\"b" the raw length is 4 and the total 3, so it goes to the
    // arena.
    if (pending_.empty() && total == raw_len) {
      auto& n = doc_->emplace(Kind::String, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
      n.span.a = static_cast<std::uint32_t>(begin + 1);
      n.span.b = static_cast<std::uint32_t>(raw_len);
    } else {
      pending_.append(last.data(), last.size());
      doc_->push_string(pending_, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
      // The next string must start with an empty buffer, which finish_string also takes as the
      // sign that no parts came before.
      pending_.clear();
    }
  }

  Document* doc_;
  std::string_view text_;
  // Offset of the first byte not yet assigned to a token; each handler that adds or closes a node
  // must move it past that token.
  std::size_t cursor_ = 0;
  // Open containers; most documents nest shallowly, so no allocation.
  boost::container::small_vector<std::uint32_t, 16> stack_;
  // Decoded bytes of a string or key that arrives in parts, kept until its final event.
  std::string pending_;
};

namespace {

std::string syntax_message(const boost::system::error_code& ec, std::string_view text, std::size_t at) {
  namespace je = boost::json;
  if (ec == je::error::extra_data) return "trailing characters";
  if (ec == je::error::too_deep) return "recursion limit exceeded";
  // The end of the text is tested before text[at] is read below, so that index is always in range.
  if (ec == je::error::incomplete || at >= text.size()) return "EOF while parsing a value";
  if (ec == je::error::syntax) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (c >= 0x80) return "invalid unicode code point";
    return "expected value";
  }
  return ec.message();
}

}  // namespace

std::expected<Document, Error> Document::parse(std::string_view text, ParseOptions opts) {
  // Offsets have 28 bits in a node, and the largest one equals the text size, so 268435455 bytes
  // or more are refused.
  if (text.size() >= Node::kMaxOffset) {
    return std::unexpected(Error{"document too large", 0, 0});
  }
  Document doc;
  doc.text_ = text;
  // A guess of one node per 24 bytes plus 16: 2400 bytes reserve 116 nodes. Too low a guess only
  // costs a reallocation.
  doc.nodes_.reserve(text.size() / 24 + 16);
  // Only the depth is set. Comments stay disabled by Boost's default, and the builder depends on
  // that because its cursor does not step over them.
  boost::json::parse_options po;
  po.max_depth = opts.max_depth;
  boost::json::basic_parser<TapeBuilder> parser(po, &doc);
  boost::system::error_code ec;
  // The false says that no more input follows, so an unfinished value is an error. Parsing may
  // stop after the first value, which leaves the rest to the loop below.
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    Error e;
    e.text = syntax_message(ec, text, consumed);
    // The column counts the bytes before an offset, so adding one makes it the 1-based place of
    // the offending byte: consumed 3 on the first line gives column 4.
    std::size_t at = std::min(consumed + 1, text.size());
    doc.position(static_cast<std::uint32_t>(at), e.line, e.column);
    return std::unexpected(std::move(e));
  }
  for (std::size_t i = consumed; i < text.size(); ++i) {
    char c = text[i];
    if (!is_white_space(c)) {
      Error e;
      e.text = "trailing characters";
      doc.position(static_cast<std::uint32_t>(i + 1), e.line, e.column);
      return std::unexpected(std::move(e));
    }
  }
  return doc;
}

}  // namespace veltranquist_json
