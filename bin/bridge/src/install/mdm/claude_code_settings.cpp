#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>

#include <cstdint>
#include <string_view>

#include <veltranquist_bridge/proxy/identity.hpp>

namespace veltranquist_bridge::install::mdm::claude_code_settings {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes well-formed UTF-8; a stray byte counts as itself (never white space
// beyond ASCII), so a damaged path is still quoted when it needs to be.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if (b >= 0xF0 && i + 3 < s.size()) {
      n = 4;  // nothing above U+FFFF is white space
    }
    if (is_white_space(c)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> helper_script_path() {
  auto dir = proxy::identity::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-key-helper.sh";
}

std::string quote_helper_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (!has_white_space(text)) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::optional<std::string> current_helper_command() {
  auto path = helper_script_path();
  if (!path) return std::nullopt;
  return quote_helper_path(*path);
}

}  // namespace veltranquist_bridge::install::mdm::claude_code_settings
