#pragma once
// A plugin manifest's author as the marketplace shows it. Manifests carry either
// a plain string or an object with a name and an e-mail address; the listing
// shows one text.
#include <optional>
#include <string>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::gui::server_marketplace::types::author_display {

struct Author {
  // The string itself, else the object's name, else its e-mail; none for an
  // object with neither.
  std::optional<std::string> shown;

  bool operator==(const Author&) const = default;
};

// A string, or an object with optional "name" and "email" (other members
// ignored, a repeated one refused); anything else fails with "data did not
// match any variant of untagged enum Author". Written as the shown text, or null.
void vq_json_read(veltranquist_json::tag<Author>, const veltranquist_json::Value& v, Author& out);
void vq_json_write(veltranquist_json::Writer& w, const Author& author);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<Author>) { return "untagged enum Author"; }

}  // namespace veltranquist_bridge::gui::server_marketplace::types::author_display
