#pragma once
// The one gate for addresses the page (or a refused navigation) asks to open
// in the user's browser: secure web addresses, and plain http only to this
// machine's loopback. What is opened is exactly the text that was given.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::wire::external_url {

class ExternalUrlRejected : public NamedCases<ExternalUrlRejected> {
 public:
  struct NotSecure {
    std::string url;
  };
  struct Unparseable {
    std::string url;
  };
  struct ControlCharacters {};
  using Cause = std::variant<NotSecure, Unparseable, ControlCharacters>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ExternalUrlRejected(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "refusing to open non-https url: {}", "refusing to open unparseable url: {}",
  // "refusing to open url with control characters"
  std::string message() const;

 private:
  friend class NamedCases<ExternalUrlRejected>;
  Cause cause_;
};

class ExternalUrl {
 public:
  [[nodiscard]] static std::expected<ExternalUrl, ExternalUrlRejected> parse(std::string_view text);

  // The text as it was given, not a normalised form.
  const std::string& as_str() const { return text_; }
  std::string message() const { return text_; }

 private:
  explicit ExternalUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace veltranquist_bridge::wire::external_url
