#pragma once
// Records and enumerations declared once, read and written from the declaration.
//
//   struct Plugin { PluginId id; std::optional<std::string> name; std::vector<Skill> skills; };
//   VQ_JSON_RECORD(Plugin, req("id", &Plugin::id), opt("name", &Plugin::name),
//                  def("skills", &Plugin::skills));
//
// Reading follows these rules: an object (or an array of the field values in
// declaration order); unknown keys skipped (or refused for strict records); a key
// given twice fails with "duplicate field `k`"; null is absence only for optional
// fields; the first required field missing, in declaration order, fails with
// "missing field `k`"; absent defaulted fields keep the record's default member
// values. Writing emits the fields in declaration order, absent optionals left out.
#include <array>
#include <utility>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_json {

enum class FieldKind : std::uint8_t { Required, Optional, Default, Extras };

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  FieldKind kind;
  bool write_null = false;           // Optional: an absent value is written as null
  bool (*skip)(const M&) = nullptr;  // leave the field out when this says so

  constexpr Field with_null() const {
    Field f = *this;
    f.write_null = true;
    return f;
  }
  constexpr Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip = pred;
    return f;
  }
  constexpr Field skip_empty() const {
    Field f = *this;
    f.skip = [](const M& m) { return m.empty(); };
    return f;
  }
};

namespace fields {
template <class R, class M>
constexpr Field<R, M> req(std::string_view key, M R::*m) {
  return {key, m, FieldKind::Required};
}
template <class R, class M>
constexpr Field<R, M> opt(std::string_view key, M R::*m) {
  return {key, m, FieldKind::Optional};
}
template <class R, class M>
constexpr Field<R, M> def(std::string_view key, M R::*m) {
  return {key, m, FieldKind::Default};
}
// Keeps every unknown member (the member type must be a map of raw values).
template <class R, class M>
constexpr Field<R, M> extras(M R::*m) {
  return {"", m, FieldKind::Extras};
}
}  // namespace fields

// The fields as one aggregate: every record header builds its descriptor in each file
// that includes it, and std::tuple's constrained constructors made that a large share of
// the whole build's compile time.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... Fs>
struct FieldList;
template <std::size_t... I, class... Fs>
struct FieldList<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {};

template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}

template <class R, class... Fs>
struct RecordDesc {
  static constexpr std::size_t size = sizeof...(Fs);
  std::string_view name;
  FieldList<std::index_sequence_for<Fs...>, Fs...> fields;
  bool deny_unknown = false;
};

template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> make_record(std::string_view name, bool deny_unknown, Fs... fs) {
  return {name, {{fs}...}, deny_unknown};
}

#define VQ_JSON_RECORD_IMPL(T, NAME, STRICT, ...)                               \
  [[maybe_unused]] constexpr auto vq_json_record(::veltranquist_json::tag<T>) { \
    using namespace ::veltranquist_json::fields;                                \
    return ::veltranquist_json::make_record<T>(NAME, STRICT, __VA_ARGS__);      \
  }
#define VQ_JSON_RECORD(T, ...) VQ_JSON_RECORD_IMPL(T, #T, false, __VA_ARGS__)
#define VQ_JSON_RECORD_NAMED(T, NAME, ...) VQ_JSON_RECORD_IMPL(T, NAME, false, __VA_ARGS__)
// Unknown keys are refused ("unknown field `k`, expected ...").
#define VQ_JSON_RECORD_STRICT(T, ...) VQ_JSON_RECORD_IMPL(T, #T, true, __VA_ARGS__)

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::string_view* names, std::size_t count);

template <class T>
std::string record_expected() {
  constexpr auto desc = vq_json_record(tag<T>{});
  return "struct " + std::string(desc.name);
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

namespace detail {

// Member types with unknown-key storage provide this through ADL (raw.hpp).
template <class M>
void extras_insert(M& m, std::string_view key, const Value& v);

template <class T, std::size_t I>
void read_field(const Value& v, T& out) {
  constexpr auto desc = vq_json_record(tag<T>{});
  constexpr auto f = field_at<I>(desc.fields);
  using M = typename decltype(f)::member_type;
  auto& slot = out.*(f.member);
  if constexpr (is_optional<M>::value) {
    read_value(v, slot);  // null reads as absent
  } else {
    read_value(v, slot);
  }
}

template <class T, std::size_t... I>
void read_field_at(std::size_t index, const Value& v, T& out, std::index_sequence<I...>) {
  ((index == I ? (read_field<T, I>(v, out), true) : false) || ...);
}

// The index of the field named `key`, or the field count. Unrolled, so that
// each comparison knows its key's length: most keys are told apart by it.
template <class T, std::size_t... I>
std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
  constexpr auto desc = vq_json_record(tag<T>{});
  std::size_t idx = sizeof...(I);
  (void)((field_at<I>(desc.fields).kind != FieldKind::Extras && key == field_at<I>(desc.fields).key ? (idx = I, true)
                                                                                                    : false) ||
         ...);
  return idx;
}

template <class T, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>) {
  constexpr auto desc = vq_json_record(tag<T>{});
  return std::array<std::string_view, sizeof...(I)>{field_at<I>(desc.fields).key...};
}
template <class T, std::size_t... I>
constexpr auto field_kinds(std::index_sequence<I...>) {
  constexpr auto desc = vq_json_record(tag<T>{});
  return std::array<FieldKind, sizeof...(I)>{field_at<I>(desc.fields).kind...};
}

template <class T, std::size_t I>
void write_field(Writer& w, const T& value) {
  constexpr auto desc = vq_json_record(tag<T>{});
  constexpr auto f = field_at<I>(desc.fields);
  using M = typename decltype(f)::member_type;
  const auto& slot = value.*(f.member);
  if constexpr (f.kind == FieldKind::Extras) {
    for (const auto& [k, v] : slot) {
      w.key(k);
      write_value(w, v);
    }
  } else {
    if (f.skip && f.skip(slot)) return;
    if constexpr (is_optional<M>::value) {
      if (!slot) {
        if (f.write_null) {
          w.key(f.key);
          w.null();
        }
        return;
      }
    }
    w.key(f.key);
    write_value(w, slot);
  }
}

template <class T, std::size_t... I>
void write_fields(Writer& w, const T& value, std::index_sequence<I...>) {
  (write_field<T, I>(w, value), ...);
}

template <class T, std::size_t... I>
void put_extra(T& out, std::string_view key, const Value& v, std::index_sequence<I...>) {
  constexpr auto desc = vq_json_record(tag<T>{});
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    constexpr auto f = field_at<J>(desc.fields);
    if constexpr (f.kind == FieldKind::Extras) extras_insert(out.*(f.member), key, v);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

}  // namespace detail

template <class T>
void read_record(const Value& v, T& out) {
  constexpr auto desc = vq_json_record(tag<T>{});
  constexpr std::size_t N = desc.size;
  using Seq = std::make_index_sequence<N>;
  static constexpr auto keys = detail::field_keys<T>(Seq{});
  static constexpr auto kinds = detail::field_kinds<T>(Seq{});
  constexpr bool has_extras = [] {
    for (auto k : kinds)
      if (k == FieldKind::Extras) return true;
    return false;
  }();

  if (v.is_object()) {
    std::array<bool, N> seen{};
    v.for_each_member([&](const Value& k, const Value& val) {
      auto key = k.str();
      const std::size_t idx = detail::field_index<T>(key, Seq{});
      if (idx == N) {
        if constexpr (has_extras) {
          detail::put_extra(out, key, val, Seq{});
        } else if (desc.deny_unknown) {
          std::array<std::string_view, N> names{};
          std::size_t n = 0;
          for (std::size_t i = 0; i < N; ++i)
            if (kinds[i] != FieldKind::Extras) names[n++] = keys[i];
          k.fail("unknown field `" + std::string(key) + "`, " +
                 (n == 0 ? std::string("there are no fields") : "expected " + one_of(names.data(), n)));
        }
        return;
      }
      if (seen[idx]) k.fail("duplicate field `" + std::string(key) + "`");
      seen[idx] = true;
      detail::read_field_at(idx, val, out, Seq{});
    });
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && kinds[i] == FieldKind::Required) {
        v.fail_at(v.end_offset(), "missing field `" + std::string(keys[i]) + "`");
      }
    }
    return;
  }
  if (v.is_array()) {
    std::size_t i = 0;
    std::size_t fields_count = 0;
    for (auto k : kinds)
      if (k != FieldKind::Extras) ++fields_count;
    v.for_each_element([&](const Value& e) {
      while (i < N && kinds[i] == FieldKind::Extras) ++i;
      if (i >= N) e.fail_at(e.begin_offset() + 1, "trailing characters");
      detail::read_field_at(i, e, out, Seq{});
      ++i;
    });
    for (std::size_t got = v.count(); i < N; ++i) {
      if (kinds[i] == FieldKind::Required) {
        v.fail_at(v.end_offset(), "invalid length " + std::to_string(got) + ", expected struct " +
                                      std::string(desc.name) + " with " + std::to_string(fields_count) +
                                      (fields_count == 1 ? " element" : " elements"));
      }
    }
    return;
  }
  v.invalid_type("struct " + std::string(desc.name));
}

template <class T>
void write_record(Writer& w, const T& value) {
  constexpr auto desc = vq_json_record(tag<T>{});
  constexpr std::size_t N = desc.size;
  w.begin_object();
  detail::write_fields(w, value, std::make_index_sequence<N>{});
  w.end_object();
}

// ---- internally tagged records ----
//
// One member (such as "type") names the variant; the variant's own fields sit
// beside it. The reader finds the tag wherever it stands and then reads the
// variant's record from the same object (which skips the tag as unknown).

// The tag's value node: a string. Fails on a value that is not an object
// (naming `expected`), a missing tag, a tag given twice or one that is no string.
Value tag_member(const Value& v, std::string_view key, std::string_view expected);

// The object with the tag first, then the record's fields in their order.
template <class T>
void write_tagged(Writer& w, std::string_view key, std::string_view tag_text, const T& value) {
  constexpr auto desc = vq_json_record(tag<T>{});
  constexpr std::size_t N = desc.size;
  w.begin_object();
  w.key(key);
  w.string(tag_text);
  detail::write_fields(w, value, std::make_index_sequence<N>{});
  w.end_object();
}

// ---- enumerations ----
//
//   enum class Tone { Ok, Warn };
//   VQ_JSON_ENUM(Tone, {Tone::Ok, "ok"}, {Tone::Warn, "warn"});

// A plain aggregate rather than std::pair, for the same reason as FieldList.
template <class E>
struct EnumItem {
  E first;
  std::string_view second;
};

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<EnumItem<E>, N> items;
};

template <class E, class... P>
constexpr EnumDesc<E, sizeof...(P)> make_enum(std::string_view name, P... p) {
  return {name, {p...}};
}

#define VQ_JSON_ENUM_NAMED(E, NAME, ...)                                      \
  [[maybe_unused]] constexpr auto vq_json_enum(::veltranquist_json::tag<E>) { \
    using P = ::veltranquist_json::EnumItem<E>;                               \
    return ::veltranquist_json::make_enum<E>(NAME, __VA_ARGS__);              \
  }
#define VQ_JSON_ENUM(E, ...) VQ_JSON_ENUM_NAMED(E, #E, __VA_ARGS__)

template <class E>
std::string enum_expected() {
  constexpr auto desc = vq_json_enum(tag<E>{});
  return "enum " + std::string(desc.name);
}

template <class E>
std::string_view enum_text(const E& value) {
  constexpr auto desc = vq_json_enum(tag<E>{});
  for (const auto& [e, text] : desc.items)
    if (e == value) return text;
  return {};
}

// The value whose text is exactly `text`.
template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  constexpr auto desc = vq_json_enum(tag<E>{});
  for (const auto& [e, t] : desc.items)
    if (t == text) return e;
  return std::nullopt;
}

template <class E>
std::string unknown_variant_message(std::string_view text) {
  constexpr auto desc = vq_json_enum(tag<E>{});
  std::array<std::string_view, desc.items.size()> names{};
  for (std::size_t i = 0; i < desc.items.size(); ++i) names[i] = desc.items[i].second;
  return "unknown variant `" + std::string(text) + "`, expected " + one_of(names.data(), names.size());
}

template <class E>
void read_enum(const Value& v, E& out) {
  auto pick = [&](const Value& at, std::string_view text) {
    if (auto e = enum_from_text<E>(text)) {
      out = *e;
      return;
    }
    at.fail(unknown_variant_message<E>(text));
  };
  if (v.is_string()) return pick(v, v.str());
  if (v.is_object() && v.count() == 1) {
    // {"variant": null}
    bool done = false;
    v.for_each_member([&](const Value& k, const Value& val) {
      pick(k, k.str());
      if (!val.is_null()) val.invalid_type("unit variant");
      done = true;
    });
    if (done) return;
  }
  v.invalid_type(enum_expected<E>());
}

template <class E>
void write_enum(Writer& w, const E& value) {
  w.string(enum_text(value));
}

}  // namespace veltranquist_json
