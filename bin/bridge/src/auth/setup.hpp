#pragma once
// The operations that change which credentials and which gateway the bridge
// uses: store a PAT, switch to a browser session, change the gateway, sign out,
// clean up, and report which files exist. Configuration changes go through the
// locked, layout-preserving edit; synchronous file work only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::auth::setup {

namespace fs = std::filesystem;

struct PathLayout {
  fs::path config_dir;   // the configuration base folder and the brand's short word
  fs::path config_file;  // the configuration file the bridge reads (the brand's variable honoured)
  fs::path pat_file;     // config_dir and the brand's PAT file name
};

// Why `login` refused a token; checked in this order.
enum class TokenRejection { Prefix, Separator, TooShort };
std::string message(TokenRejection r);

// A PAT shorter than this is taken for a truncated copy.
inline constexpr std::size_t kMinPatBytes = 40;

class SetupError : public NamedCases<SetupError> {
 public:
  struct Token {
    TokenRejection rejection;
  };
  struct EmptyGateway {};
  // A gateway that the configuration would refuse to load, so it is never written.
  struct InvalidGateway {
    std::string url;
    std::string reason;
  };
  struct Unresolvable {
    std::string_view what;  // "OS config directory", "bridge metadata path"
  };
  struct Io {
    std::string_view action;  // "prepare", "write and verify", "remove", "read"
    fs::path path;
    fsutil::IoError source;
  };
  struct ConfigParse {
    fs::path path;
    config::toml_doc::ParseError source;
  };
  struct GatewayNotString {
    fs::path path;
  };
  struct ConfigWrite {
    config::write::ConfigWriteError error;
  };
  struct ConfigRead {
    config::ConfigReadError error;
  };
  struct Cache {
    fsutil::IoError error;
  };
  struct PluginOAuth {
    plugin_oauth::PluginOAuthError error;
  };
  // The user stopped a desktop sign-in before it finished.
  struct Cancelled {};
  using Cause = std::variant<Token, EmptyGateway, InvalidGateway, Unresolvable, Io, ConfigParse, GatewayNotString,
                             ConfigWrite, ConfigRead, Cache, PluginOAuth, Cancelled>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> SetupError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<SetupError>;
  Cause cause_;
};

template <class T = void>
using Result = std::expected<T, SetupError>;

struct CleanReport {
  PathLayout layout;
  bool pat_existed = false;
  bool config_existed = false;
  bool oauth_existed = false;
};

struct CredentialStatus {
  PathLayout layout;
  std::optional<fs::path> oauth_path;
  bool config_exists = false;
  bool pat_exists = false;
  bool oauth_exists = false;
};

[[nodiscard]] Result<PathLayout> resolve_paths();

// Checks the token's form, writes it (trimmed, 0600) and a PAT configuration
// for the requested gateway (else the configured one, else the brand's
// default), clears the bearer cache and forgets another gateway's state.
[[nodiscard]] Result<PathLayout> login(std::string_view token, const std::optional<std::string>& gateway_url);
// `[session]` with a new generation in place of `[pat]`; the PAT file stays.
[[nodiscard]] Result<PathLayout> session_setup(const std::optional<std::string>& gateway_url);
[[nodiscard]] Result<PathLayout> set_gateway_url(std::string_view gateway_url);
// Removes the PAT, the synced state, the bearer cache, the plugin OAuth client
// and the `[pat]` and `[session]` tables (one locked edit); `gateway_url` and
// every other setting stay. A configuration left blank is removed.
[[nodiscard]] Result<PathLayout> logout(plugin_oauth::SecretStore& secrets);
// Everything the bridge keeps for the user, back to the first launch.
[[nodiscard]] Result<CleanReport> clean(plugin_oauth::SecretStore& secrets);
[[nodiscard]] Result<CredentialStatus> status();
// Removes "mcp-servers.json", "last-sync.json" and "user.json" from the metadata folder.
[[nodiscard]] Result<> forget_gateway_state();

}  // namespace veltranquist_bridge::auth::setup
