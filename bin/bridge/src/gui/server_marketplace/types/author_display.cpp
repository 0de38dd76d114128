/*
 * Reduces a manifest's author to one text while reading, so the writer has only a string or null
 * to produce.
 */
#include <veltranquist_bridge/gui/server_marketplace/types/author_display.hpp>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gui::server_marketplace::types::author_display {

namespace {

// Exists only during a read; just one of its two texts survives in Author.
struct AuthorObject {
  std::optional<std::string> name;
  std::optional<std::string> email;
};
VQ_JSON_RECORD(AuthorObject, opt("name", &AuthorObject::name), opt("email", &AuthorObject::email))

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Author";

}  // namespace

void vq_json_read(veltranquist_json::tag<Author>, const veltranquist_json::Value& v, Author& out) {
  if (v.is_string()) {
    out.shown = std::string(v.str());
    return;
  }
  if (!v.is_object()) v.fail(std::string(kNoVariant));
  AuthorObject object;
  try {
    veltranquist_json::read_record(v, object);
  } catch (const veltranquist_json::Failure&) {
    // Like an untagged union, a shape that fits no variant is reported as such.
    v.fail(std::string(kNoVariant));
  }
  // Only an absent name falls back to the e-mail: an empty name is still a value and is shown as
  // empty text.
  out.shown = object.name ? std::move(object.name) : std::move(object.email);
}

// An author read from an object is written as a plain string, not as an object again.
void vq_json_write(veltranquist_json::Writer& w, const Author& author) {
  if (author.shown)
    w.string(*author.shown);
  else
    w.null();
}

}  // namespace veltranquist_bridge::gui::server_marketplace::types::author_display
