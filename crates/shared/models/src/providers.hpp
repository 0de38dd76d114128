#pragma once
// The API family a model provider speaks, and the long-context variant of a model id.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::providers {

class ClientFamily {
 public:
  enum Value : std::uint8_t { Claude, OpenAI, Gemini };

  constexpr ClientFamily() = default;
  constexpr ClientFamily(Value v) : value_(v) {}  // NOLINT: a family is one of its values

  // The family whose tag equals `tag` exactly; unknown tags give none.
  static std::optional<ClientFamily> from_tag(std::string_view tag);

  constexpr Value value() const { return value_; }
  std::string_view tag() const;

  friend constexpr bool operator==(ClientFamily, ClientFamily) = default;
  friend constexpr std::strong_ordering operator<=>(ClientFamily, ClientFamily) = default;

 private:
  Value value_ = Claude;
};

VQ_JSON_ENUM(ClientFamily, P{ClientFamily::Claude, "claude"}, P{ClientFamily::OpenAI, "openai"},
             P{ClientFamily::Gemini, "gemini"})

inline constexpr std::string_view kContextVariantSuffix = "[1m]";

// The id with one trailing "[1m]" removed.
std::string without_context_variant(std::string_view model_id);
// The id carrying "[1m]" exactly once.
std::string with_context_variant(std::string_view model_id);

}  // namespace veltranquist_models::providers
