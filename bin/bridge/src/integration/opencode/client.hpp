#pragma once
// Runs the `opencode` command with a time limit and reads what it says: its
// version, and (for the round-trip check) its resolved configuration. Every
// failure is part of the result; the call blocks for up to the limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_models/semver.hpp>

namespace veltranquist_bridge::integration::opencode::client {

using Path = std::filesystem::path;

struct ClientVersion {
  veltranquist_models::semver::Version version;

  // 2.0.30: the first release that reads the bridge's configuration.
  static veltranquist_models::semver::Version minimum();
  // Not lower than `minimum` in semantic-version precedence.
  bool is_supported() const;
  bool operator==(const ClientVersion&) const = default;
};

struct ClientProbeError {
  enum class Kind : std::uint8_t { CaptureFile, Spawn, Wait, Read, TimedOut, Exit, Unrecognised, NotJson };
  Kind kind = Kind::Spawn;
  std::string detail;  // the cause, the exit code or the output
  int exit_code = 0;

  // "capture file: {}", "spawn: {}", "wait: {}", "read: {}", "timed out",
  // "exit {}", "unrecognised output {}", "`opencode debug config` is not JSON: {}".
  std::string message() const;
  bool operator==(const ClientProbeError&) const = default;
};

struct NotFound {
  bool operator==(const NotFound&) const = default;
};

// The command's standard output when it ran and exited 0.
using ClientRun = std::variant<NotFound, ClientProbeError, std::string>;
using VersionProbe = std::variant<NotFound, ClientProbeError, ClientVersion>;

// The folders searched for "opencode" after PATH.
std::vector<Path> command_dirs(const app_launch::LocatorEnv& env);

// Runs `program` with `args` (standard input and error discarded) and waits
// up to `limit_seconds`, killing it then.
ClientRun run_program(const Path& program, std::span<const std::string> args, std::uint32_t limit_seconds);
// The same for the "opencode" the locator finds.
ClientRun run_client(std::span<const std::string> args, std::uint32_t limit_seconds);

// The first white-space-separated piece that parses as a version once its
// leading "v"s are gone.
std::optional<ClientVersion> parse_version(std::string_view text);

// `opencode --version` with 5 seconds.
VersionProbe probe_client_version();
VersionProbe version_of(ClientRun run);

}  // namespace veltranquist_bridge::integration::opencode::client
