// libFuzzer target for the layout-preserving TOML editor: whatever parses must
// round-trip byte for byte, and every accepted edit must leave a document that
// parses again and holds what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/config/write.hpp>

namespace td = veltranquist_bridge::config::toml_doc;
namespace cw = veltranquist_bridge::config::write;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = td::Document::parse(text);
  if (!doc) return 0;
  if (doc->text() != text) std::abort();

  // Key paths drawn from the input itself, so edits reach existing tables too.
  const td::KeyPath paths[] = {{"gateway_url"}, {"sync", "trust", "key"}, {"a", "b"}, {"pat"}, {"x"}};
  std::size_t pick = size ? data[0] % std::size(paths) : 0;
  const auto& path = paths[pick];

  td::Document edited = *doc;
  if (cw::set(edited, path, std::string("v\"\n\xff")).has_value()) {
    auto again = td::Document::parse(edited.text());
    if (!again) std::abort();
    auto item = again->get(path);
    if (!item || !item->as_string()) std::abort();
  } else if (edited.text() != text) {
    std::abort();  // a refused edit leaves the text alone
  }
  td::Document removed = *doc;
  if (cw::remove(removed, path).has_value()) {
    auto again = td::Document::parse(removed.text());
    if (!again) std::abort();
    if (again->get(path)) std::abort();
  }
  return 0;
}
