#pragma once
// Error cases that carry another module's error are held on the heap behind a
// declared type, so an error's own header needs only the declaration; building
// or reading such a case needs the case's header. Shared: errors are never
// changed once made.
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltranquist_bridge::held_cases {

template <class Case>
using Held = std::shared_ptr<const Case>;

template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Cases>
struct IsAlternative<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};

template <class T>
struct IsHeld : std::false_type {};
template <class T>
struct IsHeld<Held<T>> : std::true_type {};

// `Case` is one of the variant's held cases.
template <class Case, class Variant>
concept HeldIn = IsAlternative<Held<std::remove_cvref_t<Case>>, Variant>::value;

// The variant holding `c`: on the heap when the variant holds that case so,
// in place when it is an alternative, else converted.
template <class Variant, class Case>
Variant hold(Case&& c) {
  using T = std::remove_cvref_t<Case>;
  if constexpr (IsAlternative<T, Variant>::value)
    return Variant(std::in_place_type<T>, std::forward<Case>(c));
  else if constexpr (HeldIn<T, Variant>)
    return Variant(std::in_place_type<Held<T>>, std::make_shared<const T>(std::forward<Case>(c)));
  else
    return Variant(std::forward<Case>(c));
}

template <class T, class Variant>
const T* get_if(const Variant& v) {
  if constexpr (HeldIn<T, Variant>) {
    const auto* held = std::get_if<Held<T>>(&v);
    return held != nullptr ? held->get() : nullptr;
  } else {
    return std::get_if<T>(&v);
  }
}

template <class T, class Variant>
bool holds(const Variant& v) {
  if constexpr (HeldIn<T, Variant>)
    return std::holds_alternative<Held<T>>(v);
  else
    return std::holds_alternative<T>(v);
}

// std::visit over the cases themselves, held in place or on the heap.
template <class F, class Variant>
decltype(auto) visit(F&& f, const Variant& v) {
  return std::visit(
      [&f](const auto& c) -> decltype(auto) {
        if constexpr (IsHeld<std::remove_cvref_t<decltype(c)>>::value)
          return f(*c);
        else
          return f(c);
      },
      v);
}

}  // namespace veltranquist_bridge::held_cases
