#pragma once
// A number that no earlier call in this process returned. What a thread keeps
// a copy of is tagged with one, so that the copy can tell it is still current,
// and whose it is, without comparing values.
#include <atomic>
#include <cstdint>

namespace veltranquist_bridge::runtime {

inline std::uint64_t unique_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace veltranquist_bridge::runtime
