/*
 * Converts hook files between JSON text and the typed model. An entry's "type" member is read
 * first and decides which alternative the fields are decoded into; writing derives the tag from
 * the alternative the variant holds, so the two cannot disagree.
 */
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>

#include <utility>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::host_sync::hooks_schema {

void vq_json_read(veltranquist_json::tag<HookEntry>, const veltranquist_json::Value& v, HookEntry& out) {
  const auto type = veltranquist_json::tag_member(v, "type", "internally tagged enum HookEntry");
  if (type.str() == "http") {
    HttpHook h;
    veltranquist_json::read_record(v, h);
    out.value = std::move(h);
  } else if (type.str() == "command") {
    CommandHook c;
    veltranquist_json::read_record(v, c);
    out.value = std::move(c);
  } else {
    type.fail("unknown variant `" + std::string(type.str()) + "`, expected `http` or `command`");
  }
}

void vq_json_write(veltranquist_json::Writer& w, const HookEntry& entry) {
  if (const auto* h = std::get_if<HttpHook>(&entry.value)) {
    veltranquist_json::write_tagged(w, "type", "http", *h);
  } else {
    // With two alternatives, whatever is not HttpHook is CommandHook; a third would need its own
    // branch, because std::get throws on a mismatch.
    veltranquist_json::write_tagged(w, "type", "command", std::get<CommandHook>(entry.value));
  }
}

std::expected<HooksFile, veltranquist_json::Error> read(std::string_view text) {
  return veltranquist_json::from_str<HooksFile>(text);
}

std::string write(const HooksFile& file) { return veltranquist_json::to_string_pretty(file); }

}  // namespace veltranquist_bridge::host_sync::hooks_schema
