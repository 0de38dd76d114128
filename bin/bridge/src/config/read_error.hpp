#pragma once
// Why the configuration could not be read, and the outcome of loading it, for
// those that hand a loaded configuration on or report the failure without
// reading its record (config/config.hpp has the record).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::config {

struct Config;

struct ConfigReadError {
  enum class Kind { PathUnresolvable, Read, Malformed };
  Kind kind;
  std::filesystem::path path;
  std::optional<fsutil::IoError> io;  // Read
  std::string toml;                   // Malformed: the reader's text
  // Malformed: the bytes of the text the reader's error points at, when it gave a place.
  std::optional<std::pair<std::size_t, std::size_t>> span = std::nullopt;

  std::string message() const;
};

// The outcome of loading the configuration, as the shared context keeps it:
// each caller decides whether it can go on without the file.
using ConfigLoad = std::expected<Config, ConfigReadError>;

}  // namespace veltranquist_bridge::config
