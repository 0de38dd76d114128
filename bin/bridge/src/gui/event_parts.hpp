#pragma once
// What the event types are made of, so that declaring an event needs none of
// the subsystems' headers.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltranquist_bridge::gui {

// An event is built from one of its own cases, which goes in place: the
// variant's converting constructor would weigh every case on every build.
template <class T, class Variant>
struct IsCaseOf : std::false_type {};
template <class T, class... Cases>
struct IsCaseOf<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};
template <class T, class Variant>
concept CaseOf = IsCaseOf<std::remove_cvref_t<T>, Variant>::value;

// A case's position among the variant's, read off the variant's type alone.
template <class T, class Variant>
struct CaseIndex;
template <class T, class... Cases>
struct CaseIndex<T, std::variant<Cases...>> {
  static constexpr std::size_t value = [] {
    std::size_t index = 0;
    (void)((std::is_same_v<T, Cases> ? false : (++index, true)) && ...);
    return index;
  }();
};

// A case on its way into its variant: where it is and which case it is. The
// event (or error) moves it into place in its own .cpp (see case_table.hpp), so
// a file that builds one instantiates none of the variant's constructors.
struct ErasedCase {
  std::size_t index;
  void* value;
};
template <class Variant, CaseOf<Variant> Case>
ErasedCase erase_case(Case& c) {
  return {CaseIndex<Case, Variant>::value, &c};
}

// An owned value on the heap whose type may be incomplete where the owner is
// declared, moved or destroyed. The events carry the subsystems' results in
// these; only the code that builds or reads the value needs its type.

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : ptr_(new T(std::move(value))), drop_(&drop) {}  // NOLINT(google-explicit-constructor)
  // A value of any type the boxed one is built from (a case of a variant, say).
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::unique_ptr<T>>) Boxed(U&& value)
      : ptr_(new T(std::forward<U>(value))), drop_(&drop) {}  // NOLINT(google-explicit-constructor)
  // Takes over an owned value; empty when `owned` is.
  Boxed(std::unique_ptr<T> owned) : ptr_(owned.release()), drop_(&drop) {}  // NOLINT(google-explicit-constructor)

  Boxed(Boxed&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)), drop_(other.drop_) {}
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      drop_ = other.drop_;
    }
    return *this;
  }
  ~Boxed() { reset(); }

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }

 private:
  // Instantiated where the value is built, so the type is complete there.
  static void drop(T* p) { delete p; }
  void reset() {
    if (ptr_ != nullptr) drop_(ptr_);
    ptr_ = nullptr;
  }

  T* ptr_ = nullptr;
  void (*drop_)(T*) = nullptr;
};

}  // namespace veltranquist_bridge::gui
