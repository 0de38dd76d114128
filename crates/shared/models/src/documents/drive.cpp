/*
 * Maps the two tagged unions of the drive bodies to and from JSON. Each reader takes the tag
 * member first, then picks the alternative and reads its fields from that same object. The writers
 * turn the variant's index back into the tag's text through the name tables.
 */
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_models::documents::drive {

namespace json = veltranquist_json;

namespace {
// Indexed by the variant's `index()`, so the order must match the alternatives in
// `DriveChangeKind`: `Renamed` is index 2, "renamed". The same holds for `kStatuses` and
// `DriveCommitResponse`.
constexpr std::string_view kTypes[] = {"created", "updated", "renamed", "deleted"};
constexpr std::string_view kStatuses[] = {"committed", "merged", "conflict"};

// Reports at the tag's own value, not the enclosing object, and lists the accepted names.
[[noreturn]] void unknown(const json::Value& at, std::string_view text, const std::string_view* names, std::size_t n) {
  at.fail("unknown variant `" + std::string(text) + "`, expected " + json::one_of(names, n));
}

// A variant without fields of its own still refuses a body that is no object
// (the tag reader already did) and skips every other member.
template <class T>
T read_fields(const json::Value& v) {
  T out{};
  json::read_value(v, out);
  return out;
}
}  // namespace

std::string_view type_name(const DriveChangeKind& kind) { return kTypes[kind.index()]; }
std::string_view status_name(const DriveCommitResponse& response) { return kStatuses[response.index()]; }

void vq_json_read(json::tag<DriveChangeKind>, const json::Value& v, DriveChangeKind& out) {
  const auto type = json::tag_member(v, "type", "internally tagged enum DriveChangeKind");
  const auto text = type.str();
  if (text == "created")
    out = Created{};
  else if (text == "updated")
    out = Updated{};
  else if (text == "renamed")
    out = read_fields<Renamed>(v);
  else if (text == "deleted")
    out = Deleted{};
  else
    unknown(type, text, kTypes, std::size(kTypes));
}

void vq_json_write(json::Writer& w, const DriveChangeKind& kind) {
  // Only `Renamed` has a record description; the other kinds have no fields, so below an object
  // holding just the tag is written by hand.
  if (const auto* renamed = std::get_if<Renamed>(&kind)) {
    json::write_tagged(w, "type", "renamed", *renamed);
    return;
  }
  w.begin_object();
  w.key("type");
  w.string(type_name(kind));
  w.end_object();
}

void vq_json_read(json::tag<DriveCommitResponse>, const json::Value& v, DriveCommitResponse& out) {
  const auto status = json::tag_member(v, "status", "internally tagged enum DriveCommitResponse");
  const auto text = status.str();
  if (text == "committed")
    out = read_fields<Committed>(v);
  else if (text == "merged")
    out = read_fields<Merged>(v);
  else if (text == "conflict")
    out = read_fields<Conflict>(v);
  else
    unknown(status, text, kStatuses, std::size(kStatuses));
}

void vq_json_write(json::Writer& w, const DriveCommitResponse& response) {
  // Every alternative here has a record, so one generic call serves all three.
  std::visit([&](const auto& r) { json::write_tagged(w, "status", status_name(response), r); }, response);
}

}  // namespace veltranquist_models::documents::drive
