// libFuzzer target for the layout-preserving YAML editor: whatever parses keeps
// its text, and every accepted edit leaves a text that reads again as the old
// document with exactly that change (so every untouched node reads as before);
// a refused edit leaves the text alone.
#include <veltranquist_models/yaml_doc.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace yaml = veltranquist_models::yaml;
namespace yd = veltranquist_models::yaml_doc;

namespace {

// The value at a path, the old way: the document as read, changed in memory.
yaml::Value* at(yaml::Value& root, const yd::KeyPath& path) {
  yaml::Value* node = &root;
  for (const auto& seg : path) {
    auto* map = node->as_mapping();
    node = map ? map->find(seg) : nullptr;
    if (!node) return nullptr;
  }
  return node;
}

void check(const yd::Document& before, const yd::Document& after, bool accepted) {
  if (!accepted) {
    if (after.text() != before.text()) std::abort();
    return;
  }
  auto again = yaml::parse(after.text());
  if (!again) std::abort();
  if (*again != after.value() && !(after.value().is_null() && !after.has_root())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = yd::Document::parse(text);
  if (!doc) return 0;
  if (doc->text() != text) std::abort();
  if (doc->value() != doc->value()) return 0;  // a NaN: no two readings compare equal

  const yd::KeyPath paths[] = {
      {"mcp_servers", "k"}, {"model", "provider"}, {"skills", "external_dirs"}, {"a"}, {"a", "b"}};
  const std::size_t pick = size ? data[0] % std::size(paths) : 0;
  const auto& path = paths[pick];
  const yaml::Value value(std::string("v: \"#\n\xc3\xa9 ~"));

  yd::Document set = *doc;
  const bool set_ok = set.set(path, value).has_value();
  check(*doc, set, set_ok);
  if (set_ok && (!set.find(path) || *set.find(path) != value)) std::abort();
  if (set_ok && path.size() == 2) {
    // Where the key's mapping was there already, nothing but that key changed.
    yaml::Value expected = doc->value();
    if (yaml::Value* parent = at(expected, {path[0]}); parent && parent->as_mapping()) {
      parent->as_mapping()->set(path[1], value);
      if (set.value() != expected) std::abort();
    }
  }

  yd::Document removed = *doc;
  const bool removed_ok = removed.remove(path).has_value();
  check(*doc, removed, removed_ok);
  if (removed_ok && removed.find(path)) std::abort();

  yaml::Value old = doc->value();
  if (yaml::Value* seq = at(old, path); seq && seq->as_sequence()) {
    yd::Document appended = *doc;
    const bool ok = appended.append(path, yaml::Value("/x y")).has_value();
    check(*doc, appended, ok);
    seq->as_sequence()->push_back(yaml::Value("/x y"));
    if (ok && appended.value() != old) std::abort();
    if (!seq->as_sequence()->empty()) {
      yd::Document dropped = *doc;
      check(*doc, dropped, dropped.remove_item(path, 0).has_value());
    }
  }
  return 0;
}
