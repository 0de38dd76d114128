#pragma once
// Builds a variant from an erased case (see `ErasedCase`): included only by the
// .cpp that defines an event's constructor, so the variant's constructors are
// compiled there once.
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <veltranquist_bridge/gui/event_parts.hpp>

namespace veltranquist_bridge::gui {

namespace case_table_detail {
template <class Variant, std::size_t... I>
Variant build(ErasedCase c, std::index_sequence<I...>) {
  using Build = Variant (*)(void*);
  static constexpr std::array<Build, sizeof...(I)> table{+[](void* value) {
    return Variant(std::in_place_index<I>, std::move(*static_cast<std::variant_alternative_t<I, Variant>*>(value)));
  }...};
  return table[c.index](c.value);
}
}  // namespace case_table_detail

// The variant holding the case `c` points at, moved out of it.
template <class Variant>
Variant build_case(ErasedCase c) {
  return case_table_detail::build<Variant>(c, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace veltranquist_bridge::gui
