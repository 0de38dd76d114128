#pragma once
// The web UI's static files, compiled into the program: one row per file under
// bin/bridge/web/, addressed by its path relative to that folder (for example
// "i18n/en-US/bridge.ftl", "css/main.css").
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace veltranquist_bridge::web_assets {

struct Asset {
  std::string_view path;
  std::string_view body;
};

// Every embedded asset, sorted by path in byte order.
std::span<const Asset> table();

// The body of the asset at exactly this path (case-sensitive, no leading "/").
std::optional<std::string_view> find(std::string_view path);

namespace embedded {
// Layout shared with the generated sources; not for callers.
struct Bytes {
  const unsigned char* data;
  std::size_t size;
};
struct Row {
  std::string_view path;
  const Bytes* bytes;
};
// Written by the build from the files under web/; ends with an empty sentinel row.
extern const Row rows[];
}  // namespace embedded

}  // namespace veltranquist_bridge::web_assets
