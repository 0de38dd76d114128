#pragma once
// A scripted administrator prompt for tests: every request is recorded, and an
// approved script is carried out by reading its lines ("mkdir -p", "/usr/bin/install
// -m", "/bin/rm -f" or "rm -f"; anything else is taken as done; a line that
// ends in "|| true" may fail) with the test's own rights,
// so nothing runs as root and the quoting of every path is checked on the way.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/install/elevation.hpp>

namespace veltranquist_bridge::install::elevation {

class FakeElevation {
 public:
  struct Request {
    std::string script;
    std::string prompt;
  };
  // Null: approve and carry out every script.
  using Answer = std::function<std::optional<ElevationError>(const Request&)>;

  // `carry_out` false: an approved script is reported done but nothing happens.
  explicit FakeElevation(Answer answer = nullptr, bool carry_out = true);
  FakeElevation(const FakeElevation&) = delete;
  FakeElevation& operator=(const FakeElevation&) = delete;

  std::vector<Request> requests() const;
  // The words of one line of a script, quotes removed; none for a malformed line.
  static std::optional<std::vector<std::string>> shell_words(std::string_view line);

 private:
  std::expected<void, ElevationError> run(std::string_view script, std::string_view prompt);

  mutable std::mutex mutex_;
  Answer answer_;
  bool carry_out_ = true;
  std::vector<Request> requests_;
  ScopedPrivilegedRunner scope_;
};

}  // namespace veltranquist_bridge::install::elevation
