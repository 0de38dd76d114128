/*
 * Changes which credentials and gateway are in force by rewriting the PAT file and the TOML
 * configuration, then dropping what was cached or synced under the old ones. The operations that
 * take a token or gateway check it before touching the disk, then resolve a PathLayout, edit the
 * configuration and clear the bearer cache. Signing out and cleaning remove those files again,
 * while the status query only looks. The state they share is on disk, so order matters: the first
 * failing step returns its SetupError, and the steps before it are not rolled back.
 */
#include <veltranquist_bridge/auth/setup.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/write_file.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::auth::setup {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::auth::setup";
using config::toml_doc::Document;
using config::write::ConfigWriteError;
using providers::pat::kLivePatPrefix;

// The synced state of one gateway, in the order it is removed.
constexpr std::string_view kGatewayState[] = {mcp_registry::kServersFile, last_sync::kFileName, "user.json"};
// The desktop application's first-use records.
constexpr std::string_view kFirstUseRecords[] = {"first-run.json", "onboarded.json"};

using veltranquist_identifiers::ascii::trim;

// Must run before the PAT is written, since the PAT file lives directly in config_dir. The folder
// is created with mode 0700, readable by its owner alone.
[[nodiscard]] Result<> prepare(const PathLayout& layout) {
  if (auto r = fsutil::create_dir_all_mode_0700(layout.config_dir); !r) {
    return std::unexpected(SetupError::Io{"prepare", layout.config_dir, r.error()});
  }
  return {};
}

[[nodiscard]] Result<> remove_file(const fs::path& path) {
  if (auto r = fsutil::remove::remove_verified(path); !r)
    return std::unexpected(SetupError::Io{"remove", path, r.error()});
  return {};
}

// Asks for the configuration on each call instead of keeping a value, because
// forget_if_gateway_changed compares the answer from before an edit with the one after it.
[[nodiscard]] Result<std::string> current_gateway() {
  auto config = config::Config::load();
  if (!config) return std::unexpected(SetupError::ConfigRead{std::move(config.error())});
  return config->gateway();
}

[[nodiscard]] Result<> clear_cache() {
  if (auto r = cache::clear(); !r) return std::unexpected(SetupError::Cache{r.error()});
  return {};
}

// Turns an unresolved folder into an error, so forget_gateway_state cannot report success without
// knowing where the synced files are.
[[nodiscard]] Result<fs::path> metadata_dir() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(SetupError::Unresolvable{"bridge metadata path"});
  return *dir;
}

// The configuration refuses to load a gateway_url that is not a URL; writing
// one would leave every later read failing, so it is refused before anything
// is written.
[[nodiscard]] Result<> check_gateway(const std::optional<std::string>& gateway) {
  // No requested gateway passes: effective_gateway then takes the one in the file or the brand's
  // default.
  if (!gateway) return {};
  if (auto url = veltranquist_identifiers::ValidatedUrl::try_new(*gateway); !url) {
    return std::unexpected(SetupError::InvalidGateway{*gateway, url.error().message()});
  }
  return {};
}

// Looks at the entry itself without following a symlink, so a dangling link still counts as
// existing. If the lookup fails, for instance in a folder that may not be searched, the answer is
// false.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The gateway to write: the requested one, else the file's `gateway_url`
// (which must be a non-blank string whenever present), else the brand's default.
[[nodiscard]] Result<std::string> effective_gateway(const fs::path& config_file,
                                                    const std::optional<std::string>& requested) {
  // The file is read and checked even when a gateway was requested, so `gateway_url = 5` or broken
  // TOML is reported here instead of being silently overwritten. An absent file is no error; it
  // just leaves `existing` empty.
  auto text = fsutil::read_optional(config_file);
  if (!text) return std::unexpected(SetupError::Io{"read", config_file, text.error()});
  std::optional<std::string> existing;
  if (*text) {
    auto doc = Document::parse(**text);
    if (!doc) return std::unexpected(SetupError::ConfigParse{config_file, doc.error()});
    if (auto item = doc->get({"gateway_url"})) {
      // Trimming serves only the blank test; the stored text is passed on with its spacing
      // untouched.
      if (item->kind != config::toml_doc::ItemKind::String || trim(item->text).empty()) {
        return std::unexpected(SetupError::GatewayNotString{config_file});
      }
      existing = item->text;
    }
  }
  if (requested) return *requested;
  if (existing) return *existing;
  return std::string(brand::get().default_gateway_url);
}

// Runs an edit and reports broken TOML as ConfigParse, which names the file, instead of as a
// general write error. Used by logout, which has not parsed the file beforehand as
// write_config_file does through effective_gateway.
[[nodiscard]] Result<> edit_config(const fs::path& config_file, const config::write::Edit& edit,
                                   config::write::EditOptions options = {}) {
  auto r = config::write::edit_file(config_file, edit, options);
  if (r) return {};
  // `malformed` points into r.error(), so its source is copied out here, and the error is moved
  // only on the other path.
  if (const auto* malformed = r.error().as<ConfigWriteError::Malformed>(); malformed && malformed->source) {
    return std::unexpected(SetupError::ConfigParse{config_file, *malformed->source});
  }
  return std::unexpected(SetupError::ConfigWrite{std::move(r.error())});
}

// Puts the configuration into PAT mode: one gateway, no `[session]`, and a `[pat]` table naming
// the PAT file. The gateway is settled before the edit begins, so a bad existing value is refused
// without starting one.
[[nodiscard]] Result<> write_config_file(const PathLayout& layout, const std::optional<std::string>& requested) {
  auto gateway = effective_gateway(layout.config_file, requested);
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  const std::string pat_file = layout.pat_file.string();
  auto edit = [&](Document& doc) -> std::expected<void, ConfigWriteError> {
    if (auto r = config::write::set(doc, {"gateway_url"}, *gateway); !r) return r;
    if (auto r = config::write::remove(doc, {"session"}); !r) return r;
    // The whole `[pat]` table goes before `file` is set, so no older key survives beside it.
    // Swapping the two steps would delete the new entry.
    if (auto r = config::write::remove(doc, {"pat"}); !r) return r;
    return config::write::set(doc, {"pat", "file"}, pat_file);
  };
  auto r = config::write::edit_file(layout.config_file, edit);
  if (!r) return std::unexpected(SetupError::ConfigWrite{std::move(r.error())});
  return {};
}

// Call after the configuration is written, with the gateway read before that. The new gateway is
// read back through the configuration instead of being taken from the request, so the comparison
// uses the value in effect. When same_origin holds, the synced state is kept.
[[nodiscard]] Result<> forget_if_gateway_changed(const std::string& previous) {
  auto current = current_gateway();
  if (!current) return std::unexpected(std::move(current.error()));
  if (mcp_registry::same_origin(previous, *current)) return {};
  obs::info(kTarget, "gateway changed; forgetting the previous gateway's synced state",
            {{"previous", previous}, {"current", *current}});
  return forget_gateway_state();
}

// The plugin OAuth client goes with the credentials. A record that does not
// parse names no secret that could be found; it is discarded so that signing
// out never stops halfway.
[[nodiscard]] Result<> delete_oauth_client(plugin_oauth::SecretStore& secrets) {
  auto r = plugin_oauth::delete_creds(secrets);
  if (r) return {};
  // Only a record that cannot be decoded is discarded below; any other failure goes back to the
  // caller, with the file left alone.
  if (r.error().kind() != plugin_oauth::PluginOAuthError::Kind::CredsDecode) {
    return std::unexpected(SetupError::PluginOAuth{std::move(r.error())});
  }
  const auto path = plugin_oauth::creds_path();
  obs::warn(kTarget, "discarding unreadable OAuth client credentials",
            {{"path", path ? path->string() : std::string()}, {"error", r.error().message()}});
  // Without a resolvable path there is no file to remove, which counts as success.
  return path ? remove_file(*path) : Result<>{};
}

}  // namespace

std::string message(TokenRejection r) {
  switch (r) {
    case TokenRejection::Prefix: return "token must start with `" + std::string(kLivePatPrefix) + "`";
    case TokenRejection::Separator:
      return "token must contain a `.` separator (" + std::string(kLivePatPrefix) + "<prefix>.<secret>)";
    // Leaves the switch for the shared return at the end, so the function returns a text on every
    // path.
    case TokenRejection::TooShort: break;
  }
  return "token looks too short \u2014 did the copy get truncated?";
}

std::string SetupError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // The namespace qualifier is needed: inside this member function a plain `message` would
        // find the member and hide the free overload for TokenRejection. The last branch serves
        // the cases that carry an `error` with its own message(), so a new case without one fails
        // to compile until it gets its own branch.
        if constexpr (std::is_same_v<T, Token>)
          return setup::message(c.rejection);
        else if constexpr (std::is_same_v<T, EmptyGateway>)
          return "gateway_url is empty";
        else if constexpr (std::is_same_v<T, InvalidGateway>)
          return "gateway URL " + c.url + " is not valid: " + c.reason;
        else if constexpr (std::is_same_v<T, Unresolvable>)
          return "cannot resolve " + std::string(c.what);
        else if constexpr (std::is_same_v<T, Io>)
          return fsutil::with_context(std::string(c.action) + " " + c.path.string(), c.source);
        else if constexpr (std::is_same_v<T, ConfigParse>)
          return c.path.string() + " is not valid TOML: " + c.source.message();
        else if constexpr (std::is_same_v<T, GatewayNotString>)
          return c.path.string() + ": gateway_url must be a nonempty string";
        else if constexpr (std::is_same_v<T, Cache>)
          return "token cache: " + c.error.message();
        else if constexpr (std::is_same_v<T, Cancelled>)
          return "cancelled";
        else
          return c.error.message();
      },
      cause_);
}

// The configuration file may lie outside config_dir, because config_path() takes precedence over
// the default name. The PAT file does not follow it and stays in config_dir.
Result<PathLayout> resolve_paths() {
  auto base = basedirs::config_dir();
  if (!base) return std::unexpected(SetupError::Unresolvable{"OS config directory"});
  const auto& b = brand::get();
  PathLayout layout;
  layout.config_dir = *base / std::string(b.short_name);
  layout.config_file = config::config_path().value_or(layout.config_dir / std::string(b.config_file_name));
  layout.pat_file = layout.config_dir / std::string(b.pat_file_name);
  return layout;
}

// The order of the steps carries the guarantees: token and gateway are checked first, the old
// gateway is read next, and the PAT is stored before the configuration that points to it. An error
// in the configuration step therefore leaves a PAT file that the configuration may not name yet,
// not a configuration naming a file that was never written.
Result<PathLayout> login(std::string_view token, const std::optional<std::string>& gateway_url) {
  // Logs the gateway but not the token. has_gateway tells a missing gateway from an empty one,
  // since both appear as "" in the first field.
  obs::debug(kTarget, "login",
             {{"gateway_url", gateway_url.value_or("")}, {"has_gateway", gateway_url ? "true" : "false"}});
  // Trimmed before the checks, so a newline picked up while copying neither breaks the prefix test
  // nor counts towards the length: 39 bytes and a newline are still too short, 40 pass.
  const std::string_view pat = trim(token);
  if (!pat.starts_with(kLivePatPrefix)) return std::unexpected(SetupError::Token{TokenRejection::Prefix});
  if (pat.find('.') == std::string_view::npos) return std::unexpected(SetupError::Token{TokenRejection::Separator});
  if (pat.size() < kMinPatBytes) return std::unexpected(SetupError::Token{TokenRejection::TooShort});
  if (auto r = check_gateway(gateway_url); !r) return std::unexpected(std::move(r.error()));

  auto layout = resolve_paths();
  // Passing `layout` on works because the return type is the same; clean and status return another
  // type and must rewrap the error.
  if (!layout) return layout;
  if (auto r = prepare(*layout); !r) return std::unexpected(std::move(r.error()));
  // Has to come before the write, or the old and new gateways would be the same and another
  // gateway's synced state would stay. A configuration that does not load stops the login here,
  // before the PAT is written.
  auto previous = current_gateway();
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (auto r = fsutil::atomic_write_0600(layout->pat_file, pat); !r) {
    return std::unexpected(SetupError::Io{"write and verify", layout->pat_file, r.error()});
  }
  if (auto r = write_config_file(*layout, gateway_url); !r) return std::unexpected(std::move(r.error()));
  if (auto r = clear_cache(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = forget_if_gateway_changed(*previous); !r) return std::unexpected(std::move(r.error()));
  obs::info(kTarget, "login: PAT and config written", {{"config_file", layout->config_file.string()}});
  return layout;
}

// Switches to a browser session by replacing `[pat]` with `[session]` in a single edit, so the two
// tables are not left side by side. With no gateway given, the configured one is kept.
Result<PathLayout> session_setup(const std::optional<std::string>& gateway_url) {
  if (auto r = check_gateway(gateway_url); !r) return std::unexpected(std::move(r.error()));
  auto layout = resolve_paths();
  if (!layout) return layout;
  if (auto r = prepare(*layout); !r) return std::unexpected(std::move(r.error()));
  auto gateway = effective_gateway(layout->config_file, gateway_url);
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  // A fresh random value per call, so two setups for the same gateway still write different
  // `[session]` tables.
  const std::string generation = veltranquist_identifiers::Uuid::new_v4().to_string();
  auto edit = [&](Document& doc) -> std::expected<void, ConfigWriteError> {
    if (auto r = config::write::set(doc, {"gateway_url"}, *gateway); !r) return r;
    if (auto r = config::write::remove(doc, {"pat"}); !r) return r;
    // Removing the old table first leaves only the two keys set below.
    if (auto r = config::write::remove(doc, {"session"}); !r) return r;
    if (auto r = config::write::set(doc, {"session", "enabled"}, true); !r) return r;
    return config::write::set(doc, {"session", "generation"}, generation);
  };
  if (auto r = config::write::edit_file(layout->config_file, edit); !r) {
    return std::unexpected(SetupError::ConfigWrite{std::move(r.error())});
  }
  if (auto r = clear_cache(); !r) return std::unexpected(std::move(r.error()));
  obs::info(kTarget, "session setup: config written", {{"config_file", layout->config_file.string()}});
  return layout;
}

// Ends in PAT mode, because write_config_file also drops `[session]` and points `[pat]` at the PAT
// file. That file itself is neither checked nor written here. Blank input is refused as
// EmptyGateway before the URL check, which would give a less direct message.
Result<PathLayout> set_gateway_url(std::string_view gateway_url) {
  obs::debug(kTarget, "set_gateway_url", {{"gateway_url", std::string(gateway_url)}});
  const std::string_view url = trim(gateway_url);
  if (url.empty()) return std::unexpected(SetupError::EmptyGateway{});
  if (auto r = check_gateway(std::string(url)); !r) return std::unexpected(std::move(r.error()));
  auto layout = resolve_paths();
  if (!layout) return layout;
  if (auto r = prepare(*layout); !r) return std::unexpected(std::move(r.error()));
  auto previous = current_gateway();
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (auto r = write_config_file(*layout, std::string(url)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = clear_cache(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = forget_if_gateway_changed(*previous); !r) return std::unexpected(std::move(r.error()));
  return layout;
}

// Removes the PAT file first, so a failure in a later step still leaves that secret gone. The
// configuration comes last and is touched only if it exists.
Result<PathLayout> logout(plugin_oauth::SecretStore& secrets) {
  obs::debug(kTarget, "logout", {{"secrets", "store"}});
  auto layout = resolve_paths();
  if (!layout) return layout;
  if (auto r = remove_file(layout->pat_file); !r) return std::unexpected(std::move(r.error()));
  if (auto r = forget_gateway_state(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = clear_cache(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = delete_oauth_client(secrets); !r) return std::unexpected(std::move(r.error()));
  if (file_exists(layout->config_file)) {
    auto edit = [](Document& doc) -> std::expected<void, ConfigWriteError> {
      if (auto r = config::write::remove(doc, {"pat"}); !r) return r;
      return config::write::remove(doc, {"session"});
    };
    // remove_when_blank covers a file that held nothing but the two tables; one that still has
    // `gateway_url` is kept.
    if (auto r = edit_config(layout->config_file, edit, {.remove_when_blank = true}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return layout;
}

// Each `existed` flag is taken just before its file is removed, since afterwards it would be
// false. A failure returns the error without the report, even if some files are already gone.
Result<CleanReport> clean(plugin_oauth::SecretStore& secrets) {
  obs::debug(kTarget, "clean", {{"secrets", "store"}});
  auto layout = resolve_paths();
  if (!layout) return std::unexpected(std::move(layout.error()));
  CleanReport report{*layout};
  report.pat_existed = file_exists(layout->pat_file);
  if (auto r = remove_file(layout->pat_file); !r) return std::unexpected(std::move(r.error()));
  report.config_existed = file_exists(layout->config_file);
  if (auto r = remove_file(layout->config_file); !r) return std::unexpected(std::move(r.error()));
  if (auto r = forget_gateway_state(); !r) return std::unexpected(std::move(r.error()));
  // forget_gateway_state has just succeeded, which required this same folder to resolve.
  if (auto dir = config::paths::dirs::bridge_metadata_dir()) {
    for (auto name : kFirstUseRecords) {
      if (auto r = remove_file(*dir / std::string(name)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = clear_cache(); !r) return std::unexpected(std::move(r.error()));
  const auto oauth = plugin_oauth::creds_path();
  report.oauth_existed = oauth && file_exists(*oauth);
  if (auto r = delete_oauth_client(secrets); !r) return std::unexpected(std::move(r.error()));
  return report;
}

// Tests presence only: no file is opened, so `pat_exists` says nothing about whether the token is
// well formed. An OAuth path that cannot be resolved reads as not existing instead of failing the
// call.
Result<CredentialStatus> status() {
  auto layout = resolve_paths();
  if (!layout) return std::unexpected(std::move(layout.error()));
  CredentialStatus out{*layout, plugin_oauth::creds_path()};
  out.config_exists = file_exists(layout->config_file);
  out.pat_exists = file_exists(layout->pat_file);
  out.oauth_exists = out.oauth_path && file_exists(*out.oauth_path);
  return out;
}

// Stops at the first file that cannot be removed, leaving the later names of kGatewayState in
// place; calling it again starts from the first name.
Result<> forget_gateway_state() {
  auto dir = metadata_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  for (auto name : kGatewayState) {
    if (auto r = remove_file(*dir / std::string(name)); !r) return r;
  }
  return {};
}

}  // namespace veltranquist_bridge::auth::setup
