#pragma once
// Every fixed system path (/proc, /bin/sh, the scripting tool) is resolved
// under one root, so tests can stand up a fake system in a temporary folder.
#include <filesystem>
#include <string_view>

namespace veltranquist_bridge {

struct SystemRoot {
  std::filesystem::path root = "/";

  // `absolute` is a fixed system path such as "/proc".
  std::filesystem::path resolve(std::string_view absolute) const {
    std::string_view rel = absolute;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return root / rel;
  }
};

}  // namespace veltranquist_bridge
