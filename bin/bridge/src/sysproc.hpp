#pragma once
// The operating system's process table, the search path and the host name.
#include <veltranquist_bridge/system_root.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltranquist_bridge::sysproc {

struct ProcInfo {
  std::string name;                 // file name of the executable; empty when the path has none
  std::optional<std::string> path;  // the executable's full path
  // Linux: the first argument of an interpreter (python, node, a shell), which
  // names the script a shebang line started it for; such a script shows in
  // /proc as its interpreter.
  std::optional<std::string> script;

  friend bool operator==(const ProcInfo&, const ProcInfo&) = default;
};

struct SysprocError {
  enum class Kind { Enumeration, Unsupported };
  Kind kind;
  std::error_code error;  // Enumeration

  std::string message() const;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Processes that cannot be inspected are left out; only a failure to read
  // the table as a whole is an error.
  [[nodiscard]] virtual std::expected<std::vector<ProcInfo>, SysprocError> list() const = 0;
};

// Linux: the numeric entries of /proc, in ascending id order, each with the
// target of its "exe" link and, for an interpreter, the first argument in its
// "cmdline".
class ProcfsProcessTable final : public ProcessTable {
 public:
  explicit ProcfsProcessTable(SystemRoot root = {}) : root_(std::move(root)) {}
  [[nodiscard]] std::expected<std::vector<ProcInfo>, SysprocError> list() const override;

 private:
  SystemRoot root_;
};

const ProcessTable& system_process_table();

[[nodiscard]] std::expected<std::vector<ProcInfo>, SysprocError> list_processes();

// The folders of a PATH value in order. Empty entries are dropped: they would
// mean the working folder, which is never searched.
std::vector<std::filesystem::path> split_path_list(std::string_view path_var);

// The first of name, name.exe, name.cmd that is a regular file in a folder of
// PATH, in PATH order; the executable bit is not checked.
std::optional<std::filesystem::path> binary_on_path(std::string_view name);
// Same with an explicit PATH value (none: unset).
std::optional<std::filesystem::path> binary_on_path_in(std::string_view name, std::optional<std::string_view> path_var);

// The trimmed host name; none when unreadable, not UTF-8 or blank.
std::optional<std::string> host_name();
std::optional<std::string> clean_host_name(std::string_view raw);

// The running program's path, canonicalised when possible. On Linux it is
// /proc's link, less the " (deleted)" the kernel adds once an update renamed a
// new program over the running one: the path then holds the new program, the
// one the agents' settings must name.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> running_executable();
// The same read from `link`, a link of /proc's kind.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> executable_behind(
    const std::filesystem::path& link);

// Text from bytes, invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace veltranquist_bridge::sysproc
