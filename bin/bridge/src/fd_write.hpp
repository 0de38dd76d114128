#pragma once
// Writing a whole buffer to a descriptor: the one loop behind fsutil's writes
// and the log's standard error, which sits below fsutil.
#include <cstddef>
#include <string_view>

namespace veltranquist_bridge::fd_write {

// Writes all of `bytes` to `fd`, again after an interrupted or short write;
// 0, or the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);
// The same, also telling how many bytes had landed when a write failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes, std::size_t& landed);

}  // namespace veltranquist_bridge::fd_write
