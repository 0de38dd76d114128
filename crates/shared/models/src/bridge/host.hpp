#pragma once
// The seven agent hosts the bridge serves. Declaration order is the sort order of
// every host list in the system.
#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::host {

enum class HostKind : std::uint8_t { ClaudeCode, ClaudeDesktop, Codex, CodexCli, OpenCode, OpenCodeCli, Hermes };
enum class HostProduct : std::uint8_t { Claude, Codex, OpenCode, Hermes };
enum class HostAppKind : std::uint8_t { DesktopApp, CliTool };

inline constexpr std::array<HostKind, 7> kAllHostKinds = {
    HostKind::ClaudeCode, HostKind::ClaudeDesktop, HostKind::Codex, HostKind::CodexCli,
    HostKind::OpenCode,   HostKind::OpenCodeCli,   HostKind::Hermes};
inline constexpr std::array<std::string_view, 7> kHostKindTexts = {
    "claude-code", "claude-desktop", "codex", "codex-cli", "opencode", "opencode-cli", "hermes"};
inline constexpr std::array<HostProduct, 7> kHostKindProducts = {
    HostProduct::Claude,   HostProduct::Claude,   HostProduct::Codex, HostProduct::Codex,
    HostProduct::OpenCode, HostProduct::OpenCode, HostProduct::Hermes};

// The parse error of HostKind: the refused text, unchanged.
struct UnknownHostKind {
  std::string text;
  std::string message() const { return "unknown host id `" + text + "`"; }
};

constexpr std::string_view as_str(HostKind k) { return kHostKindTexts[static_cast<std::size_t>(k)]; }
constexpr HostProduct product(HostKind k) { return kHostKindProducts[static_cast<std::size_t>(k)]; }
[[nodiscard]] std::expected<HostKind, UnknownHostKind> from_str(std::string_view text);
inline std::ostream& operator<<(std::ostream& os, HostKind k) { return os << as_str(k); }

constexpr std::string_view as_str(HostAppKind k) { return k == HostAppKind::DesktopApp ? "desktop-app" : "cli-tool"; }
// Claude Desktop, Codex and OpenCode are desktop applications; the other kinds
// are command-line tools.
constexpr HostAppKind app_kind(HostKind k) {
  return k == HostKind::ClaudeDesktop || k == HostKind::Codex || k == HostKind::OpenCode ? HostAppKind::DesktopApp
                                                                                         : HostAppKind::CliTool;
}

// True when at least one of the texts names a host kind of the product; texts
// that name no host are skipped.
bool targeted_by(HostProduct product, const std::vector<std::string>& hosts);

using HostSet = std::set<HostKind>;

VQ_JSON_ENUM(HostKind, P{HostKind::ClaudeCode, "claude-code"}, P{HostKind::ClaudeDesktop, "claude-desktop"},
             P{HostKind::Codex, "codex"}, P{HostKind::CodexCli, "codex-cli"}, P{HostKind::OpenCode, "opencode"},
             P{HostKind::OpenCodeCli, "opencode-cli"}, P{HostKind::Hermes, "hermes"})
VQ_JSON_ENUM(HostAppKind, P{HostAppKind::DesktopApp, "desktop-app"}, P{HostAppKind::CliTool, "cli-tool"})

}  // namespace veltranquist_models::bridge::host

namespace veltranquist_models {
using bridge::host::HostAppKind;
using bridge::host::HostKind;
using bridge::host::HostProduct;
}  // namespace veltranquist_models
