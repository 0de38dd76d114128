#pragma once
// Matchers for std::expected results: a failed expectation shows the error's
// text rather than "false".
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <gmock/gmock.h>

namespace veltranquist_bridge::testing {

namespace detail {

template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.what(); }) {
    return e.what();
  } else {
    return "an error without text";
  }
}

// The case an error holds: its named-case accessor, or the variant itself.
template <class Case, class E>
bool holds_case(const E& e) {
  if constexpr (requires { e.template is<Case>(); }) {
    return e.template is<Case>();
  } else if constexpr (requires { std::holds_alternative<Case>(e); }) {
    return std::holds_alternative<Case>(e);
  } else {
    static_assert(std::is_same_v<Case, E>, "the error has no case of this type");
    return true;
  }
}

}  // namespace detail

// The result holds a value.
MATCHER(IsOk, negation ? "holds an error" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds the error \"" << detail::describe_error(arg.error()) << "\"";
  return false;
}

// The result holds a value that matches `inner`.
MATCHER_P(IsOkAnd, inner, "holds a value that " + ::testing::DescribeMatcher<decltype(inner)>(inner)) {
  if (!arg.has_value()) {
    *result_listener << "holds the error \"" << detail::describe_error(arg.error()) << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// The result holds an error of the named case `Case`.
template <class Case>
class HoldsErrorMatcher {
 public:
  using is_gtest_matcher = void;

  template <class R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    if (r.has_value()) {
      if (os) *os << "holds a value";
      return false;
    }
    if (detail::holds_case<Case>(r.error())) return true;
    if (os) *os << "holds another error: \"" << detail::describe_error(r.error()) << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "holds an error of the expected case"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not hold an error of the expected case"; }
};

template <class Case>
HoldsErrorMatcher<Case> HoldsError() {
  return {};
}

}  // namespace veltranquist_bridge::testing
