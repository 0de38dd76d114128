#pragma once
// The identifier types: each wraps one text, stored exactly as given, equal,
// ordered and hashed as that text. Checked types are built through `try_new`,
// whose check also runs when the value is read from JSON.
#include <compare>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <veltranquist_identifiers/error.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_identifiers {

using Check = std::expected<void, IdValidationError>;

struct IdBase {};

template <class Derived>
class IdText : public IdBase {
 public:
  const std::string& as_str() const { return text_; }
  // The type name followed by the quoted text in parentheses.
  std::string debug() const { return std::string(Derived::type_name) + "(\"" + text_ + "\")"; }
  friend bool operator==(const Derived& a, const Derived& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) { return a.text_.compare(b.text_) <=> 0; }
  friend std::ostream& operator<<(std::ostream& os, const Derived& d) { return os << d.text_; }

 protected:
  std::string text_;
};

// A default-constructed checked identifier holds the empty text; only `try_new`
// and the readers produce values that passed the check.
template <class Derived>
class CheckedId : public IdText<Derived> {
 public:
  [[nodiscard]] static std::expected<Derived, IdValidationError> try_new(std::string text) {
    if (auto c = Derived::check(text); !c) return std::unexpected(std::move(c.error()));
    Derived d;
    d.text_ = std::move(text);
    return d;
  }
  [[nodiscard]] static std::expected<Derived, IdValidationError> try_new(std::string_view text) {
    return try_new(std::string(text));
  }
  [[nodiscard]] static std::expected<Derived, IdValidationError> try_new(const char* text) {
    return try_new(std::string(text));
  }
};

template <class Derived>
class UncheckedId : public IdText<Derived> {
 public:
  UncheckedId() = default;
  static Derived from(std::string text) {
    Derived d;
    d.text_ = std::move(text);
    return d;
  }
};

// Rules shared by several types.
[[nodiscard]] Check check_trimmed_non_empty(std::string_view text, std::string_view type_name);
[[nodiscard]] Check check_non_empty(std::string_view text, std::string_view type_name);

namespace detail {
template <class T>
void read_checked(const veltranquist_json::Value& v, T& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto r = T::try_new(std::string(v.str()));
  if (!r) v.fail(r.error().message());
  out = std::move(*r);
}
template <class T>
void read_unchecked(const veltranquist_json::Value& v, T& out) {
  if (!v.is_string()) v.invalid_type("a string");
  out = T::from(std::string(v.str()));
}
}  // namespace detail

}  // namespace veltranquist_identifiers

template <class T>
requires std::derived_from<T, veltranquist_identifiers::IdBase>
struct std::hash<T> {
  std::size_t operator()(const T& id) const noexcept { return std::hash<std::string>{}(id.as_str()); }
};

#define VQ_ID_JSON(Name, READ)                                                                               \
  inline void vq_json_read(::veltranquist_json::tag<Name>, const ::veltranquist_json::Value& v, Name& out) { \
    ::veltranquist_identifiers::detail::READ(v, out);                                                        \
  }                                                                                                          \
  inline void vq_json_write(::veltranquist_json::Writer& w, const Name& x) { w.string(x.as_str()); }

// A checked identifier whose rule is `RULE(text, type_name)`.
#define VQ_CHECKED_ID(Name, RULE)                                                                                   \
  class Name : public ::veltranquist_identifiers::CheckedId<Name> {                                                 \
   public:                                                                                                          \
    static constexpr std::string_view type_name = #Name;                                                            \
    [[nodiscard]] static ::veltranquist_identifiers::Check check(std::string_view t) { return RULE(t, type_name); } \
  };                                                                                                                \
  VQ_ID_JSON(Name, read_checked)

// An identifier that accepts any text (the empty text included).
#define VQ_UNCHECKED_ID(Name)                                         \
  class Name : public ::veltranquist_identifiers::UncheckedId<Name> { \
   public:                                                            \
    static constexpr std::string_view type_name = #Name;              \
    Name() = default;                                                 \
    explicit Name(std::string text) { text_ = std::move(text); }      \
  };                                                                  \
  VQ_ID_JSON(Name, read_unchecked)
