#pragma once
// Where a page request's answer goes: the page load and the request within it.
#include <cstdint>

namespace veltranquist_bridge::wire::ipc {

struct ReplyTarget {
  std::uint64_t mount = 0;
  std::uint64_t id = 0;
  friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

}  // namespace veltranquist_bridge::wire::ipc
