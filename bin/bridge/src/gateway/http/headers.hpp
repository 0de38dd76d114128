#pragma once
// Header map of one request or response: the fields in the order they were
// added or received, names compared without regard to ASCII case.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltranquist_bridge::gateway::http {

// ASCII case-insensitive equality, the comparison of header names. Inline:
// every field of every proxied request is compared with a dozen names.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    // Differing only in the case bit, and a letter.
    if ((x ^ y) != 0x20) return false;
    const char l = static_cast<char>(x | 0x20);
    if (l < 'a' || l > 'z') return false;
  }
  return true;
}

// A valid field name: one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~).
bool is_token(std::string_view name) noexcept;
// A field value as it may stand on the wire: no control character but
// horizontal tab, no DEL; bytes from 0x80 pass.
bool is_field_value(std::string_view value) noexcept;

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries), size_(entries_.size()) {}
  explicit Headers(std::vector<Entry> entries) : entries_(std::move(entries)), size_(entries_.size()) {}
  Headers(const Headers& other) : entries_(other.begin(), other.end()), size_(other.size_) {}
  Headers(Headers&& other) noexcept : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {}
  Headers& operator=(const Headers& other) {
    if (this != &other) {
      entries_.assign(other.begin(), other.end());
      size_ = other.size_;
    }
    return *this;
  }
  Headers& operator=(Headers&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Room for `n` fields in all, so that adding them allocates once.
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Removes every field; their strings keep their room for the fields added
  // next, so that a map refilled for every request stops allocating.
  void clear() noexcept { size_ = 0; }
  // Adds a field after the existing ones, keeping fields of the same name.
  void append(std::string name, std::string value);
  // The same from views, the strings made where they are kept: what parsers
  // and copies use.
  void emplace(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field, at the place of the first.
  void set(std::string name, std::string value);
  // The same from views, copied into the room of the field they replace (or
  // of one kept by clear); the value as kept, for the caller to extend.
  std::string& set_view(std::string_view name, std::string_view value);
  // Removes every field of that name; returns how many were removed.
  std::size_t remove(std::string_view name);

  // Value of the first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The fields handed over whole, the map left empty.
  std::vector<Entry> release() && {
    entries_.resize(size_);
    size_ = 0;
    return std::move(entries_);
  }

  friend bool operator==(const Headers& a, const Headers& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The next entry to fill: a kept one when there is one, else a new one.
  Entry& next_entry();
  Entry& add_copy(std::string_view name, std::string_view value);
  // Drops the fields after `first` that share its name.
  void drop_later(std::vector<Entry>::iterator first);

  // The fields, then the entries clear() kept for their room.
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

// The standard reason phrase of a status code ("Unauthorized" for 401), or
// nothing for a code without one.
std::optional<std::string_view> canonical_reason(unsigned status) noexcept;

}  // namespace veltranquist_bridge::gateway::http
