#pragma once
// `update`: checks the gateway for a newer build and, unless told only to
// check, installs it after the user confirms. The pieces other than the body
// take their terminal and streams as arguments so tests can drive them.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::cli::update {

struct UpdateFlags {
  bool check = false;
  bool yes = false;
};

// The words after the command word; a word other than "--check", "--yes" and
// "-y" is refused with "unknown flag for `update`: {}".
[[nodiscard]] std::expected<UpdateFlags, std::string> parse(std::span<const std::string> words);

// Asks "install {version}? [y/N] " when standard input is a terminal.
bool confirm(std::string_view version);
bool confirm(std::string_view version, bool terminal, std::istream& in, std::ostream& out);

// The download's percentage on standard error, each value once; nothing when
// standard error is not a terminal.
class ProgressReporter {
 public:
  using Writer = std::function<fsutil::IoResult<>(std::string_view)>;

  ProgressReporter();
  ProgressReporter(bool enabled, Writer write);

  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  bool enabled_;
  Writer write_;
  std::atomic<std::uint8_t> last_{255};
};

std::uint8_t percent(std::uint64_t done, std::uint64_t total);

}  // namespace veltranquist_bridge::cli::update
