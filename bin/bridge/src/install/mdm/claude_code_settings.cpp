#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>

#include <cstdint>
#include <random>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>
#include <veltranquist_models/providers.hpp>

namespace veltranquist_bridge::install::mdm::claude_code_settings {

namespace {

bool is_white_space(std::uint32_t c) {
  return veltranquist_identifiers::unicode::is_white_space(static_cast<char32_t>(c));
}

// Whether the path must be quoted to be one word of the /bin/sh command line
// Claude Code runs: an ASCII character other than a letter, a digit or one of
// "/._-+,:@%" (a quote or "$" breaks the line too, not only a blank), or a
// white-space character of Unicode. UTF-8 is decoded as its bits say; a stray
// byte counts as itself (its Latin-1 value), so a damaged path is still quoted
// when it needs to be.
bool needs_shell_quoting(std::string_view s) {
  constexpr std::string_view kSafe = "/._-+,:@%";
  for (std::size_t i = 0; i < s.size();) {
    const auto seq =
        veltranquist_identifiers::unicode::decode_utf8(s, i, veltranquist_identifiers::unicode::Utf8Policy::Lenient);
    const std::uint32_t c = seq.valid ? static_cast<std::uint32_t>(seq.scalar) : static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const auto a = static_cast<char>(c);
      const bool plain = (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9');
      if (!plain && kSafe.find(a) == std::string_view::npos) return true;
    } else if (is_white_space(c)) {
      return true;
    }
    i += seq.valid ? seq.length : 1;
  }
  return false;
}

bool is_ascii_blank(std::string_view s) { return veltranquist_json::is_blank(s); }

fsutil::IoError from_code(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }

// Creating (and at once deleting) a file proves the folder accepts new files.
bool can_create_in(const Path& dir) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof(kChars) - 1)];
  const Path probe = dir / name;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool policy_file_is_writable(const Path& candidate) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(candidate, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (!std::filesystem::is_regular_file(std::filesystem::status(candidate, ec)) || ec) return false;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  for (Path dir = candidate.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code dec;
    if (std::filesystem::is_directory(dir, dec)) return can_create_in(dir);
    if (std::filesystem::exists(dir, dec)) return false;
    if (dir == dir.root_path()) break;
  }
  return false;
}

// UTF-16LE to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16le_text(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t c = bytes[i] | (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = bytes[i + 2] | (static_cast<std::uint32_t>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

const boost::json::string* text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
  return v == nullptr ? nullptr : v->if_string();
}

constexpr const char* kGatewayEnvKeys[] = {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
                                           "CLAUDE_CODE_ATTRIBUTION_HEADER"};

// The user's own values the merge replaced, per settings file: the clear puts
// them back. Kept in the metadata folder; none when it cannot be resolved.
std::optional<Path> displaced_record_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-code-displaced.json";
}

MdmResult<> write_displaced(const Path& record, const boost::json::object& files) {
  if (!files.empty()) return write_settings_file(record, render_settings_json(files));
  std::error_code ec;
  std::filesystem::remove(record, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(MdmError::Io{"remove", record, from_code(ec)});
  return {};
}

// Puts back what the merge displaced in `settings` (the file at `path`), where
// the clear left the key empty, and forgets it. True when a value came back.
MdmResult<bool> restore_displaced(boost::json::object& settings, const Path& path) {
  auto record = displaced_record_path();
  if (!record) return false;
  auto files = read_settings_object(*record);
  if (!files) return std::unexpected(std::move(files.error()));
  auto it = files->find(path.string());
  if (it == files->end()) return false;
  bool restored = false;
  if (const auto* entry = it->value().if_object()) {
    if (const auto* helper = entry->if_contains("apiKeyHelper");
        helper != nullptr && !settings.contains("apiKeyHelper")) {
      settings["apiKeyHelper"] = *helper;
      restored = true;
    }
    const auto* env_value = entry->if_contains("env");
    const auto* old_env = env_value == nullptr ? nullptr : env_value->if_object();
    if (old_env != nullptr && !old_env->empty()) {
      auto env_it = settings.find("env");
      if (env_it == settings.end()) env_it = settings.emplace("env", boost::json::object{}).first;
      if (auto* env = env_it->value().if_object()) {
        for (const auto& [key, value] : *old_env) {
          if (env->contains(key)) continue;
          (*env)[key] = value;
          restored = true;
        }
        if (env->empty()) settings.erase(env_it);
      }
    }
  }
  files->erase(it);
  if (auto w = write_displaced(*record, *files); !w) return std::unexpected(std::move(w.error()));
  return restored;
}

// One target of the clear: its report line, or none when it is left alone.
MdmResult<std::optional<std::string>> clear_file(const Path& path, const boost::json::object& standalone,
                                                 std::string_view bridge_helper) {
  auto text = read_optional(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (is_ascii_blank(*text)) return std::optional<std::string>{};
  auto settings = read_settings_object(path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const auto* helper = text_member(*settings, "apiKeyHelper");
  if (helper == nullptr) return std::optional<std::string>{};
  const bool windows = is_bridge_windows_helper(*helper);
  if (*helper != bridge_helper && !windows) return std::optional<std::string>{};

  settings->erase("apiKeyHelper");
  if (auto r = claude_code_policy::remove_recorded(*settings); !r) return std::unexpected(std::move(r.error()));
  if (auto it = settings->find("env"); it != settings->end() && it->value().is_object()) {
    auto& env = it->value().as_object();
    const auto* written = standalone.if_contains("env");
    const auto* written_env = written == nullptr ? nullptr : written->if_object();
    for (const char* key : kGatewayEnvKeys) {
      const auto* current = env.if_contains(key);
      const auto* ours = written_env == nullptr ? nullptr : written_env->if_contains(key);
      const bool same = current == nullptr ? ours == nullptr : ours != nullptr && *current == *ours;
      if (windows || same) env.erase(key);
    }
    if (env.empty()) settings->erase(it);
  }
  if (auto r = restore_displaced(*settings, path); !r) return std::unexpected(std::move(r.error()));
  if (!settings->empty()) {
    if (auto w = write_settings_file(path, render_settings_json(*settings)); !w)
      return std::unexpected(std::move(w.error()));
    return std::optional<std::string>{config::cat("cleaned: ", path.string(), " (bridge keys)")};
  }
  if (auto r = fsutil::remove::remove_verified(path); !r)
    return std::unexpected(MdmError::Io{"remove", path, r.error()});
  return std::optional<std::string>{config::cat("removed: ", path.string())};
}

}  // namespace

std::optional<Path> helper_script_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-key-helper.sh";
}

std::string quote_helper_path(const std::filesystem::path& path) {
  // A JSON string must be UTF-8: a folder name in another encoding would make a
  // settings file that neither Claude Code nor the bridge's own clear can read.
  const std::string text = sysproc::utf8_lossy(path.native());
  if (!needs_shell_quoting(text)) return text;
  return elevation::shell_quote(text);
}

std::optional<std::string> current_helper_command() {
  auto path = helper_script_path();
  if (!path) return std::nullopt;
  return quote_helper_path(*path);
}

std::optional<Path> standalone_settings_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-code-settings.json";
}

std::optional<Path> managed_settings_path() {
  const Path candidate = config::paths::claude_code_policy_dir() / "managed-settings.json";
  if (policy_file_is_writable(candidate)) return candidate;
  if (auto dir = config::paths::claude_config_dir_override()) return *dir / "settings.json";
  return config::paths::claude_cli_settings_path();
}

boost::json::object gateway_env(std::string_view base_url) {
  boost::json::object env;
  env["ANTHROPIC_BASE_URL"] = base_url;
  env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
  env["CLAUDE_CODE_ATTRIBUTION_HEADER"] = "0";
  return env;
}

MdmResult<std::string> read_optional(const Path& path) {
  auto text = fsutil::read_optional_bytes(path);
  if (!text) return std::unexpected(MdmError::Io{"read", path, text.error()});
  return text->value_or(std::string());
}

MdmResult<boost::json::object> read_settings_object(const Path& path) {
  auto read = read_optional(path);
  if (!read) return std::unexpected(std::move(read.error()));
  // Claude Code reads a settings file that starts with a byte order mark.
  const std::string_view text = veltranquist_json::without_bom(*read);
  if (is_ascii_blank(text)) return boost::json::object{};
  auto parsed = veltranquist_json::parse_raw(text);
  if (!parsed) return std::unexpected(MdmError::Json{path, parsed.error().message()});
  if (!parsed->is_object()) return std::unexpected(MdmError::Json{path, "the document is not a JSON object"});
  return std::move(parsed->as_object());
}

std::string render_settings_json(const boost::json::object& object) {
  return veltranquist_json::raw_to_string_pretty(boost::json::value(object)) + "\n";
}

MdmResult<> write_settings_file(const Path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(MdmError::Io{"write and verify", path, from_code(ec)});
  }
  if (auto w = fsutil::write_if_changed(path, bytes, fsutil::kMode0644); !w)
    return std::unexpected(MdmError::Io{"write and verify", path, w.error()});
  return {};
}

MdmResult<fsutil::FileReceipt> write_and_verify(const Path& path, std::string_view bytes) {
  if (auto w = write_settings_file(path, bytes); !w) return std::unexpected(std::move(w.error()));
  auto receipt = fsutil::FileReceipt::verify(path, bytes);
  if (!receipt) return std::unexpected(MdmError::Io{"verify", path, receipt.error()});
  return std::move(*receipt);
}

MdmResult<HelperReport> install_credential_helper(std::string_view base_url) {
  auto script_path = helper_script_path();
  if (!script_path) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  auto exe = sysproc::running_executable();
  if (!exe) return std::unexpected(MdmError::Io{"resolve the bridge executable", *script_path, from_code(exe.error())});
  const std::string script =
      config::cat("#!/bin/sh\n# Written by `", brand::get().slug,
                  " install --apply`. Rewritten on every apply — do not edit.\nexec ",
                  elevation::shell_quote(exe->string()), " credential-helper --host claude-code\n");
  HelperReport report;
  auto script_receipt = write_and_verify(*script_path, script);
  if (!script_receipt) return std::unexpected(std::move(script_receipt.error()));
  std::error_code ec;
  std::filesystem::permissions(*script_path, std::filesystem::perms(0700), std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(MdmError::Io{"chmod", *script_path, from_code(ec)});
  const auto st = std::filesystem::status(*script_path, ec);
  if (ec) return std::unexpected(MdmError::Io{"verify chmod", *script_path, from_code(ec)});
  if ((static_cast<unsigned>(st.permissions()) & 0777u) != 0700u)
    return std::unexpected(MdmError::HelperMode{*script_path});

  auto standalone = standalone_settings_path();
  if (!standalone) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  boost::json::object settings;
  settings["env"] = gateway_env(base_url);
  settings["apiKeyHelper"] = quote_helper_path(*script_path);
  auto settings_receipt = write_and_verify(*standalone, render_settings_json(settings));
  if (!settings_receipt) return std::unexpected(std::move(settings_receipt.error()));

  report.lines.push_back(config::cat("wrote: ", script_path->string(), " (apiKeyHelper)"));
  report.lines.push_back(config::cat("wrote: ", standalone->string(),
                                     " (pass to `claude --settings` to route one session without editing "
                                     "~/.claude/settings.json)"));
  report.receipts.push_back(std::move(*script_receipt));
  report.receipts.push_back(std::move(*settings_receipt));
  return report;
}

std::vector<std::string> forced_login_conflicts(const boost::json::object& settings) {
  std::vector<std::string> found;
  for (const char* key : {"forceLoginMethod", "forceLoginOrgUUID"})
    if (settings.contains(key)) found.emplace_back(key);
  return found;
}

MdmResult<> merge_bridge_keys(boost::json::object& settings, const Path& path, std::string_view base_url,
                              std::string_view helper_command) {
  auto it = settings.find("env");
  if (it == settings.end()) it = settings.emplace("env", boost::json::object{}).first;
  auto* env = it->value().if_object();
  if (env == nullptr) return std::unexpected(MdmError::EnvNotObject{path});
  for (const auto& [key, value] : gateway_env(base_url)) (*env)[key] = value;
  settings["apiKeyHelper"] = helper_command;
  return {};
}

MdmResult<> note_displaced(const boost::json::object& settings, const Path& path, std::string_view base_url,
                           std::string_view helper_command) {
  const auto* helper = text_member(settings, "apiKeyHelper");
  // Already the bridge's: what the file holds now is what the bridge wrote.
  if (helper != nullptr && (*helper == helper_command || is_bridge_windows_helper(*helper))) return {};
  boost::json::object entry;
  if (const auto* own = settings.if_contains("apiKeyHelper")) entry["apiKeyHelper"] = *own;
  const auto* env_value = settings.if_contains("env");
  if (const auto* env = env_value == nullptr ? nullptr : env_value->if_object()) {
    const auto ours = gateway_env(base_url);
    boost::json::object old_env;
    for (const char* key : kGatewayEnvKeys)
      if (const auto* value = env->if_contains(key); value != nullptr && *value != ours.at(key)) old_env[key] = *value;
    if (!old_env.empty()) entry["env"] = std::move(old_env);
  }
  auto record = displaced_record_path();
  if (!record) return std::unexpected(MdmError::Resolve{"the bridge metadata directory"});
  auto files = read_settings_object(*record);
  if (!files) return std::unexpected(std::move(files.error()));
  const bool had = files->contains(path.string());
  if (entry.empty() && !had) return {};
  if (entry.empty())
    files->erase(path.string());
  else
    (*files)[path.string()] = std::move(entry);
  return write_displaced(*record, *files);
}

MdmResult<bool> seed_default_model(std::string_view model) {
  auto path = managed_settings_path();
  if (!path) return std::unexpected(MdmError::Resolve{"the managed settings path"});
  auto settings = read_settings_object(*path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (const auto* current = settings->if_contains("model")) {
    const auto* text = current->if_string();
    if (text == nullptr || *text == model) return false;
    if (*text != veltranquist_models::providers::without_context_variant(model)) return false;
  }
  (*settings)["model"] = model;
  if (auto w = write_settings_file(*path, render_settings_json(*settings)); !w)
    return std::unexpected(std::move(w.error()));
  return true;
}

bool is_bridge_windows_helper(std::string_view command) {
  constexpr std::string_view kSplit = " -EncodedCommand ";
  const auto at = command.find(kSplit);
  if (at == std::string_view::npos || !command.substr(0, at).starts_with("powershell.exe")) return false;
  std::string_view encoded = command.substr(at + kSplit.size());
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!encoded.empty() && space(encoded.front())) encoded.remove_prefix(1);
  while (!encoded.empty() && space(encoded.back())) encoded.remove_suffix(1);
  auto bytes = base64::decode_standard(encoded);
  if (!bytes) return false;
  auto text = utf16le_text(*bytes);
  return text && text->ends_with("credential-helper --host claude-code; exit $LASTEXITCODE");
}

MdmResult<std::vector<std::string>> clear_bridge_settings() {
  auto standalone_path = standalone_settings_path();
  if (!standalone_path) return std::unexpected(MdmError::Resolve{"standalone settings"});
  auto standalone = read_settings_object(*standalone_path);
  if (!standalone) return std::unexpected(std::move(standalone.error()));
  std::string helper;
  if (const auto* recorded = text_member(*standalone, "apiKeyHelper")) {
    helper = std::string(*recorded);
  } else if (auto current = current_helper_command()) {
    helper = std::move(*current);
  } else {
    return std::unexpected(MdmError::Resolve{"credential helper"});
  }
  std::vector<Path> targets{config::paths::claude_code_policy_dir() / "managed-settings.json"};
  if (auto user = config::paths::claude_cli_settings_path()) targets.push_back(std::move(*user));
  std::vector<std::string> lines;
  for (const auto& target : targets) {
    auto line = clear_file(target, *standalone, helper);
    if (!line) return std::unexpected(std::move(line.error()));
    if (*line) lines.push_back(std::move(**line));
  }
  return lines;
}

}  // namespace veltranquist_bridge::install::mdm::claude_code_settings
