#pragma once
// The running-instance record: how a second launch reaches the running
// desktop application's focus server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::single_instance {

struct RunningSidecar {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string token;  // the focus server's secret

  friend bool operator==(const RunningSidecar&, const RunningSidecar&) = default;
};
VQ_JSON_RECORD(RunningSidecar, req("pid", &RunningSidecar::pid), req("port", &RunningSidecar::port),
               req("token", &RunningSidecar::token))

// Compact JSON, keys in the order pid, port, token.
std::string sidecar_to_json(const RunningSidecar& record);
// All three fields are required; unknown keys are skipped. The error is the
// reader's message.
[[nodiscard]] std::expected<RunningSidecar, std::string> sidecar_from_json(std::string_view text);

struct SidecarReadError {
  enum class Kind { Unreadable, Malformed };
  Kind kind;
  std::error_code error;  // Unreadable
  std::string detail;     // Malformed: the reader's message; Unreadable: the read's own text

  std::string message() const;
};

// None when there is no record.
[[nodiscard]] std::expected<std::optional<RunningSidecar>, SidecarReadError> read_sidecar(
    const std::filesystem::path& path);

struct SidecarRemoveError {
  std::filesystem::path path;
  std::error_code error;  // empty when the file was still there afterwards

  std::string message() const;
};

// Deletes the record and checks that it is gone; a missing record is success.
[[nodiscard]] std::expected<void, SidecarRemoveError> remove_sidecar(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::single_instance
