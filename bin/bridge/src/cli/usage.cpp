/*
 * Builds the help text as one string from the command table and the brand. usage_text takes three
 * blocks in a fixed order and goes through commands() once for each, so commands keep their table
 * order under their block's heading. Names and descriptions pass through expand before line pads
 * them, so the column is measured on the filled-in text.
 */
#include <veltranquist_bridge/cli/usage.hpp>

#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>

namespace veltranquist_bridge::cli {

namespace {

// The name indented, padded so descriptions line up in one column.
void line(std::string& out, std::size_t indent, std::string_view name, std::string_view desc) {
  // The column counts bytes from the start of the line, indent included: indent 2 and a 10-byte
  // name get 22 spaces. A name reaching column 34 still gets one space, and the test keeps the
  // unsigned subtraction from wrapping.
  constexpr std::size_t kColumn = 34;
  out.append(indent, ' ');
  out += name;
  std::size_t used = indent + name.size();
  out.append(used < kColumn ? kColumn - used : 1, ' ');
  out += desc;
  out += '\n';
}

// The usage line's text with its brand placeholders filled in.
std::string expand(std::string_view text) {
  const auto& b = brand::get();
  std::string out;
  while (!text.empty()) {
    auto open = text.find('{');
    // With no opening brace, npos is carried over into close, so plain text and an unclosed
    // placeholder both leave through the copy below.
    auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    // The key excludes both braces: "{env:PAT}" gives "env:PAT", and b.env receives "PAT". An
    // unknown key is written back with its braces.
    auto key = text.substr(open + 1, close - open - 1);
    if (key == "slug")
      out += b.slug;
    else if (key == "config")
      out += b.config_file_name;
    else if (key == "pat")
      out += auth::providers::pat::kLivePatPrefix;
    else if (key.starts_with("env:"))
      out += b.env(std::string(key.substr(4)));
    else
      out += text.substr(open, close - open + 1);
    text.remove_prefix(close + 1);
  }
  return out;
}

constexpr std::string_view heading(UsageBlock block) {
  switch (block) {
    case UsageBlock::CredentialHelper: return "Commands (credential helper):\n";
    case UsageBlock::PluginSync: return "\nCommands (plugin + MCP sync):\n";
    case UsageBlock::More: return "\n";
    case UsageBlock::Hidden: break;
  }
  return {};
}

}  // namespace

std::string usage_text() {
  const auto& b = brand::get();
  std::string out;
  out += std::string(b.slug) + " <command>\n\n";
  for (auto block : {UsageBlock::CredentialHelper, UsageBlock::PluginSync, UsageBlock::More}) {
    out += heading(block);
    for (const auto& c : commands()) {
      if (c.block != block) continue;
      for (const auto& u : c.usage) line(out, u.option ? 4 : 2, expand(u.name), expand(u.text));
    }
  }
  out += "\nEnv overrides:\n";
  line(out, 2, b.env("CONFIG"), "Path to " + std::string(b.config_file_name));
  line(out, 2, b.env("PAT"), "Inline PAT (overrides file-based [pat])");
  line(out, 2, b.env("EGRESS_ALLOWED_HOSTS"), "Comma-separated Cowork egress allowlist; `loopback`");
  // The empty name pads to the full 34 spaces, which makes this a continuation of the description
  // above.
  line(out, 2, "", "expands to 127.0.0.1. Unset means no restriction.");
  return out;
}

}  // namespace veltranquist_bridge::cli
