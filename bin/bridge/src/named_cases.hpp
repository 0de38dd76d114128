#pragma once
// The accessors of an error that is a closed set of named cases. The error holds
// its case in `Cause cause_` (a std::variant of small structs), derives from
// NamedCases<Self> and befriends it; callers test or visit the case, never parse
// the text.
#include <variant>

namespace veltranquist_bridge {

template <class Self>
class NamedCases {
 public:
  const auto& cause() const { return self().cause_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&self().cause_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().cause_);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace veltranquist_bridge
