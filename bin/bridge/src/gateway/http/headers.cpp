/*
 * Keeps an ordered list of header fields whose names match without regard to case, and holds the
 * checks for names and values and the table of standard reason phrases. The first `size_` entries
 * of `entries_` are the fields; entries past them are leftovers whose strings are reused by later
 * additions. Additions take such a leftover before the vector grows, and removals shift the
 * remaining fields forward and lower `size_` without shrinking the vector. Code that searches or
 * edits `entries_` directly must therefore stop at `size_`, not at the vector's end.
 */
#include <veltranquist_bridge/gateway/http/headers.hpp>

#include <algorithm>
#include <array>
#include <tuple>

#include <veltranquist_bridge/byte_words.hpp>

namespace veltranquist_bridge::gateway::http {

namespace {
constexpr std::size_t kTypicalFields = 8;

// Every field name of every request and answer is checked: a table.
constexpr auto kTokenChar = [] {
  // One slot for each byte value, so an unsigned char index is always in range. Slots from 128 up
  // stay false, which refuses names with non-ASCII bytes.
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace

bool is_token(std::string_view name) noexcept {
  // The loops below would leave `all` true for an empty name, so it is refused here.
  if (name.empty()) return false;
  // Without a branch per character, four at a time: names are short and
  // nearly all pass.
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  bool all = true;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    all &= kTokenChar[p[i]] & kTokenChar[p[i + 1]] & kTokenChar[p[i + 2]] & kTokenChar[p[i + 3]];
  // The one to three characters left over: a name of 14 takes three rounds of four above and two
  // single steps here.
  for (; i < n; ++i) all &= kTokenChar[p[i]];
  return all;
}

bool is_field_value(std::string_view value) noexcept {
  namespace fb = byte_words;
  // The word test also flags a tab, since 0x09 is below 0x20, while the byte test accepts it; a
  // flagged word alone does not make a value bad. Bytes from 0x80 up pass the byte test.
  return fb::all_bytes(
      value, [](std::uint64_t v) { return fb::any_below(v, 0x20) | fb::any_equal(v, 0x7f); },
      [](unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7f); });
}

Headers::Entry& Headers::next_entry() {
  // A reused entry still holds its old name and value, so the caller has to overwrite both.
  if (size_ < entries_.size()) return entries_[size_++];
  // A head has a handful of fields: room for them at the first saves the regrowth.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalFields);
  ++size_;
  return entries_.emplace_back();
}

Headers::Entry& Headers::add_copy(std::string_view name, std::string_view value) {
  if (size_ < entries_.size()) {
    Entry& e = entries_[size_++];
    // Assigning keeps the buffers these strings already have, so memory is allocated only when the
    // new text is longer than they can hold.
    e.first.assign(name);
    e.second.assign(value);
    return e;
  }
  if (entries_.capacity() == 0) entries_.reserve(kTypicalFields);
  // Made in place before the fields move, should the views point into them.
  ++size_;
  return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Headers::append(std::string name, std::string value) {
  Entry& e = next_entry();
  e.first = std::move(name);
  e.second = std::move(value);
}

void Headers::emplace(std::string_view name, std::string_view value) { add_copy(name, value); }

// Removes the fields after `first` that share its name; `first` must point at a live field. With
// A, B, a, C and `first` at A, the list becomes A, B, C and `size_` goes from 4 to 3, while the
// vector keeps four entries.
void Headers::drop_later(std::vector<Entry>::iterator first) {
  const auto live = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
  // The dropped ones end up past the fields, as kept entries.
  const auto rest =
      std::remove_if(std::next(first), live, [&](const Entry& e) { return iequals(e.first, first->first); });
  size_ = static_cast<std::size_t>(rest - entries_.begin());
}

void Headers::set(std::string name, std::string value) {
  const auto live = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
  // The first match keeps its position in the list but takes on the new spelling of the name as
  // well as the new value.
  auto first = std::find_if(entries_.begin(), live, [&](const Entry& e) { return iequals(e.first, name); });
  if (first == live) {
    append(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // Runs after the name is stored, because it compares against the entry's own name; `name` has
  // been moved from by now.
  drop_later(first);
}

// Like set, but copies the texts into the strings already there. The returned reference is to the
// stored value and holds only until the list grows or its fields shift.
std::string& Headers::set_view(std::string_view name, std::string_view value) {
  const auto live = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
  auto first = std::find_if(entries_.begin(), live, [&](const Entry& e) { return iequals(e.first, name); });
  if (first == live) return add_copy(name, value).second;
  first->first.assign(name);
  first->second.assign(value);
  drop_later(first);
  return first->second;
}

std::size_t Headers::remove(std::string_view name) {
  const auto live = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
  // Fields are moved forward while the comparison is still running, so `name` must not point into
  // this list. The order of the remaining fields is kept.
  const auto rest = std::remove_if(entries_.begin(), live, [&](const Entry& e) { return iequals(e.first, name); });
  const auto removed = static_cast<std::size_t>(live - rest);
  size_ -= removed;
  return removed;
}

// The first match wins. The view points into the stored value, so a change to the list may
// invalidate it; the same goes for the views from get_all.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : *this)
    if (iequals(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : *this)
    if (iequals(e.first, name)) out.emplace_back(e.second);
  return out;
}

// The views refer to string literals and stay valid for the whole run. A code without an entry,
// such as 299 or 306, gives nothing, so the caller must handle that case.
std::optional<std::string_view> canonical_reason(unsigned status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace veltranquist_bridge::gateway::http
