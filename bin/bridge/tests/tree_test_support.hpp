#pragma once
// A folder's files as a map, for tests that compare a whole tree before and
// after the code under test ran.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::fsutil_test {

// Every file below `dir` (none when it is missing) with its bytes; a link is
// "-> {target}" and is not followed.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel] = slurp(it->path());
    }
  }
  return out;
}

}  // namespace veltranquist_bridge::fsutil_test
