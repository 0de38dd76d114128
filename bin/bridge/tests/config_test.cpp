/*
 * Checks how the bridge settles its settings: parsing the TOML file, choosing that file's path and
 * other folders from environment variables, building signing trust records, and reporting brand
 * and build information. The file and folder tests work in a temporary folder and steer the code
 * there through scoped environment overrides, which must be in place before the call because the
 * lookups take no path. read() returns what the file says and leaves absent values unset, while
 * load() also fills in the brand's default gateway. Failures come back as values, so the tests
 * compare their kind, message and byte range.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace vb = veltranquist_bridge;
namespace cfg = veltranquist_bridge::config;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;

namespace {

// Binary mode keeps the bytes as given, which the offsets in the span table depend on. The unnamed
// stream closes at the end of its statement, so the text is flushed before a following read(), and
// opening truncates, so a second call replaces the first text.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A configuration file in a fresh folder, named through the CONFIG variable.
struct ConfigFile {
  // Members initialise in this order: path needs dir, and env needs path. They are destroyed in
  // reverse, so the override goes before the folder it names. The file itself is not created here,
  // which lets a test start from a missing one.
  TempDir dir;
  std::filesystem::path path = dir / "c.toml";
  ScopedEnv env{"QJ_BRIDGE_CONFIG", path.string()};
};

}  // namespace

TEST(ConfigRead, ParsesSectionsAndIgnoresUnknownKeys) {
  ConfigFile f;
  // Unknown keys stand both at the top level and inside a table, and one holds a date, so a value
  // has to be skipped whatever its TOML type.
  write(f.path, R"(# comment
gateway_url = "https://gw.example/"
made_up = 12
made_up_when = 1979-05-27T07:32:00Z
[pat]
file = "~/token.pat"
[session]
enabled = true
generation = "67E55044-10B1-426F-9247-BB680E5FE0C8"
[drive]
enabled = false
extra = 3
[claude]
models = []
[sync.trust]
gateway = "https://GW.example/"
key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
source = "operator"
)");
  auto c = cfg::read();
  ASSERT_THAT(c, IsOk());
  // The plain gateway URL keeps its closing slash. The trust gateway further down is reduced to an
  // identity instead, with a lower-case host and no closing slash.
  EXPECT_EQ(c->gateway_url->as_str(), "https://gw.example/");
  EXPECT_EQ(c->pat->file, "~/token.pat");
  EXPECT_TRUE(c->session_enabled());
  EXPECT_EQ(c->session->generation->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(c->drive_enabled());
  // An empty list is not the same as a missing key, so presence is asserted before the list is
  // looked into.
  ASSERT_TRUE(c->claude->models);
  EXPECT_TRUE(c->claude->models->empty());
  EXPECT_EQ(c->sync->trust->gateway.as_str(), "https://gw.example");
  EXPECT_EQ(c->sync->trust->source, cfg::trust::PinSource::Operator);
}

TEST(ConfigRead, EmptyAndMissingFiles) {
  ConfigFile f;
  auto missing = cfg::read();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->gateway_url);
  EXPECT_FALSE(std::filesystem::exists(f.path));  // nothing is created
  auto loaded = cfg::Config::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->gateway_url->as_str(), "http://127.0.0.1:8080");  // the default brand's gateway
  write(f.path, "# only a comment\n");
  auto empty = cfg::read();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->pat);
  // Without any tables drive counts as enabled and session as disabled, so the two accessors
  // supply opposite defaults.
  EXPECT_TRUE(empty->drive_enabled());
  EXPECT_FALSE(empty->session_enabled());
}

TEST(ConfigRead, InlineAndHeaderTablesAgree) {
  ConfigFile f;
  write(f.path, "drive = { enabled = false }\n");
  auto a = cfg::read();
  write(f.path, "[drive]\nenabled = false\n");
  auto b = cfg::read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->drive->enabled, b->drive->enabled);
  // A table that lacks its enabled key falls back to the same default as a missing table.
  write(f.path, "[drive]\n");
  EXPECT_TRUE(cfg::read()->drive_enabled());
}

TEST(ConfigRead, ErrorsTable) {
  ConfigFile f;
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {"gateway_url = \"127.0.0.1:8080\"\n", "ValidatedUrl: must have a scheme (e.g., 'https://')"},
      {"gateway_url = 5\n", "invalid type: integer `5`, expected a string"},
      {"[drive]\nenabled = \"no\"\n", "invalid type: string \"no\", expected a boolean"},
      {"drive = 3\n", "expected struct DriveConfig"},
      {"a = 1\na = 2\n", "a"},
      {"gateway_url = \n", ""},
      {"[session]\ngeneration = \"nope\"\n", "invalid"},
      {"[pat]\nfile = 1979-05-27\n", "invalid type"},  // a date is not a text
      {"[drive]\nenabled = 07:32:00\n", "invalid type"},
  };
  for (const auto& c : cases) {
    write(f.path, c.text);
    auto r = cfg::read();
    ASSERT_FALSE(r) << c.text;
    // Syntax errors, duplicate keys and values of the wrong type share one kind; only the message
    // tells them apart.
    EXPECT_EQ(r.error().kind, cfg::ConfigReadError::Kind::Malformed);
    auto msg = r.error().message();
    EXPECT_TRUE(msg.starts_with(f.path.string() + " is not valid TOML: ")) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
  }
}

// A syntax error names the bytes it points at, so a user can find them; columns
// count characters, so a name in another script must not shift the range.
TEST(ConfigRead, AnErrorCarriesTheBytesItPointsAt) {
  ConfigFile f;
  struct Case {
    const char* text;
    // Half-open byte offsets from the start of the file. In the first row the duplicate key is at
    // byte 6, but the span 10 to 11 covers its value. In the third row each accented letter takes
    // two bytes, which puts the opening quote of the wrong value at 26, and only that byte is
    // named. An error at the end of the text has both offsets equal to the file's length.
    std::optional<std::pair<std::size_t, std::size_t>> span;
  } cases[] = {
      {"a = 1\na = 2\n", std::pair<std::size_t, std::size_t>{10, 11}},
      {"gateway_url = 5\n", std::pair<std::size_t, std::size_t>{14, 15}},
      {"# \xc3\xa9t\xc3\xa9\n[drive]\nenabled = \"no\"\n", std::pair<std::size_t, std::size_t>{26, 27}},
      {"x = \"\xe5\x90\x8d\" y\n", std::pair<std::size_t, std::size_t>{10, 11}},
      // A text cut short points at its end, with or without a closing line break.
      {"gateway_url = [", std::pair<std::size_t, std::size_t>{15, 15}},
      {"gateway_url = [\n", std::pair<std::size_t, std::size_t>{16, 16}},
      {"gateway_url = [\r\n", std::pair<std::size_t, std::size_t>{17, 17}},
      {"a = 1\nb = [\n\n", std::pair<std::size_t, std::size_t>{13, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(f.path, c.text);
    auto r = cfg::read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().span, c.span) << r.error().message();
  }
}

TEST(ConfigRead, ReadErrors) {
  ConfigFile f;
  std::filesystem::create_directories(f.path);  // a folder at the path
  auto dir = cfg::read();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, cfg::ConfigReadError::Kind::Read);
  EXPECT_TRUE(dir.error().message().starts_with("read " + f.path.string() + ": "));
  // The folder has to go first, or the stream in write() could not open the same path.
  std::filesystem::remove(f.path);
  // The quoting is valid TOML but the bytes are not UTF-8, and that counts as a failed read, not
  // as malformed text.
  write(f.path, "gateway_url = \"\xff\xfe\"\n");
  auto bytes = cfg::read();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, cfg::ConfigReadError::Kind::Read);
}

TEST(ConfigPath, FollowsOverrides) {
  TempDir d;
  ScopedEnv unset("QJ_BRIDGE_CONFIG", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (d / "cfg").string());
  EXPECT_EQ(*cfg::config_path(), d / "cfg" / "veltranquist" / "veltranquist-bridge.toml");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is passed over and the path falls back
  // to .config under HOME.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");
  ScopedEnv home("HOME", d.path().string());
  EXPECT_EQ(*cfg::config_path(), d / ".config/veltranquist/veltranquist-bridge.toml");
  {
    ScopedEnv bytes("QJ_BRIDGE_CONFIG", "/tmp/\xff.toml");  // not UTF-8: ignored
    EXPECT_EQ(*cfg::config_path(), d / ".config/veltranquist/veltranquist-bridge.toml");
  }
  // Set but empty differs from unset: the empty value is taken as the path, with no fallback to
  // XDG_CONFIG_HOME or HOME.
  ScopedEnv empty("QJ_BRIDGE_CONFIG", "");
  EXPECT_EQ(*cfg::config_path(), std::filesystem::path(""));
  auto r = cfg::read();  // the empty path reads as a missing file
  ASSERT_TRUE(r);
}

TEST(FolderLayout, Table) {
  TempDir d;
  ScopedEnv home("HOME", d.path().string());
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  ScopedEnv claude("CLAUDE_CONFIG_DIR", (d / "cc").string());
  // Unset because USERPROFILE, when present, replaces HOME as the base of the workspace, as the
  // last block shows.
  ScopedEnv up("USERPROFILE", std::nullopt);
  ScopedEnv org("QJ_BRIDGE_ORG_PLUGINS_SYSTEM", (d / "org").string());
  namespace p = cfg::paths;
  EXPECT_EQ(*p::dirs::bridge_metadata_dir(), d / "state/veltranquist-bridge/metadata");
  EXPECT_EQ(*p::dirs::bridge_update_dir(), d / "state/veltranquist-bridge/updates");
  EXPECT_EQ(*p::claude_cli_plugins_dir(), d / "cc/plugins");
  {
    // Without a system root (an empty one counts as none) the machine's own folders: what Claude Code's Linux
    // release reads. Only the paths are computed here; nothing is read.
    ScopedEnv none("QJ_BRIDGE_SYSTEM_ROOT", std::nullopt);
    EXPECT_EQ(p::claude_code_policy_dir(), "/etc/claude-code");
    // The org override set above leaves this default alone; it shows up in org_plugins_effective()
    // and in the list of known roots.
    EXPECT_EQ(p::org_plugins_system_default(), "/Library/Application Support/Claude/org-plugins");
    ScopedEnv empty("QJ_BRIDGE_SYSTEM_ROOT", "");
    EXPECT_EQ(p::claude_code_policy_dir(), "/etc/claude-code");
  }
  {
    ScopedEnv root("QJ_BRIDGE_SYSTEM_ROOT", (d / "sys").string());
    EXPECT_EQ(p::claude_code_policy_dir(), d / "sys/etc/claude-code");
    EXPECT_EQ(p::org_plugins_system_default(), d / "sys/Library/Application Support/Claude/org-plugins");
  }
  EXPECT_EQ(*p::drive_dir(), d / "Veltranquist/Drive");
  EXPECT_EQ(*p::workspace_artifacts_dir(), d / "Veltranquist/veltranquist/artifacts");
  auto eff = p::org_plugins_effective();
  EXPECT_EQ(eff.path, d / "org");
  EXPECT_EQ(p::as_str(eff.scope), "system");
  EXPECT_EQ(p::all_known_org_plugins_roots(),
            (std::vector<std::filesystem::path>{d / "org", d / "Library/Application Support/Claude/org-plugins"}));
  EXPECT_EQ(*p::cowork3p_sessions_root(), d / "Library/Application Support/Claude-3p/local-agent-mode-sessions");
  {
    // Linux's own state folder, not macOS's Library, when the variable does not apply.
    ScopedEnv rel("XDG_STATE_HOME", "rel");
    EXPECT_EQ(*p::dirs::bridge_working_dir(), d / ".local/state/veltranquist-bridge");
  }
  {
    ScopedEnv profile("USERPROFILE", (d / "win").string());
    EXPECT_EQ(*p::workspace_dir(), d / "win/Veltranquist");
  }
}

TEST(FolderLayout, PersistentProfileNarrowsFolder) {
  TempDir d;
  ScopedEnv state("XDG_STATE_HOME", d.path().string());
  // The folder starts out at 0755, set by chmod so that the umask has no say. The 0700 below
  // therefore proves that the write narrows an existing folder and does not merely create a
  // private one.
  auto profiles = d / "veltranquist-bridge/metadata/profiles";
  std::filesystem::create_directories(profiles);
  ::chmod(profiles.c_str(), 0755);
  auto written = cfg::paths::dirs::write_persistent_profile("p.mobileconfig", "<plist/>");
  ASSERT_THAT(written, IsOk());
  struct stat st {};
  ::stat(profiles.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(written->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrustRecord, KeysAndIdentities) {
  namespace t = cfg::trust;
  const std::string good = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  auto a = t::TrustRecord::create("https://GW.example/", good, t::PinSource::Operator);
  auto b = t::TrustRecord::create("https://gw.example", good, t::PinSource::Operator);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->gateway, b->gateway);
  EXPECT_EQ(a->gateway.as_str(), "https://gw.example");
  // Port 443 is the default for https and goes, as do both closing slashes; 8080 is not the
  // default for http and stays.
  EXPECT_EQ(t::GatewayIdentity::parse("https://gw.example:443/api//")->as_str(), "https://gw.example/api");
  EXPECT_EQ(t::GatewayIdentity::parse("http://gw.example:8080")->as_str(), "http://gw.example:8080");
  // The URL's normal form: dot segments resolved, default ports dropped however written.
  const std::pair<const char*, const char*> normal[] = {
      {"https://gw.example/a/./b/../c", "https://gw.example/a/c"},
      {"https://gw.example:0443", "https://gw.example"},
      {"http://gw.example:080/x/", "http://gw.example/x"},
      {"https://gw.example:/", "https://gw.example"},
      {"HTTPS://GW.Example/%7euser", "https://gw.example/~user"},
      {"https://gw.example:8443/a/../", "https://gw.example:8443"},
  };
  // For example, /a/./b/../c loses the single dot, then b together with the double dots after it,
  // and ends as /a/c. Port 0443 counts as the number 443, and %7e becomes a tilde. In the last row
  // the path resolves to the root, whose slash is dropped, while port 8443 stays.
  for (const auto& [given, expected] : normal) {
    auto id = t::GatewayIdentity::parse(given);
    ASSERT_TRUE(id) << given;
    EXPECT_EQ(id->as_str(), expected) << given;
  }

  struct Case {
    // The byte counts follow from base64: four letters give 3 bytes, 42 letters with two padding
    // signs give 33 - 2 = 31, and 44 characters without padding give 33. Symbol 33 in the fourth
    // message is the character code of the exclamation mark.
    std::string gateway, key, message;
  };
  const Case cases[] = {
      {"https://gw.example", "AAAA", "signing trust key decodes to 3 bytes; an Ed25519 public key is 32"},
      {"https://gw.example",
       std::string(42, 'A') + "==", "signing trust key decodes to 31 bytes; an Ed25519 public key is 32"},
      // A valid key with a byte after it is not that key.
      {"https://gw.example", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
       "signing trust key decodes to 33 bytes; an Ed25519 public key is 32"},
      {"https://gw.example", "!!!!", "signing trust key is not base64: Invalid symbol 33, offset 0."},
      {"https://gw.example?q=1", good,
       "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
      {"https://gw.example#f", good,
       "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
      {"https://u@gw.example", good,
       "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
      {"ftp://gw.example", good,
       "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
      {"gw.example", good, "signing trust gateway is not a URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = t::TrustRecord::create(c.gateway, c.key, t::PinSource::Operator);
    ASSERT_FALSE(r) << c.gateway << " " << c.key;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A y coordinate with no matching x is not a curve point.
  std::string not_point = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto bad = t::TrustRecord::create("https://gw.example", not_point, t::PinSource::Operator);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, t::TrustError::Kind::KeyInvalid);
}

TEST(TrustRecord, PolicyValue) {
  namespace t = cfg::trust;
  auto r = t::policy::parse_policy_trust(R"({"gateway":"https://GW.example/","key":"abc","source":"operator"})");
  ASSERT_THAT(r, IsOk());
  // The text names operator, yet the record is marked Policy: where it was read from overrides the
  // source it claims.
  EXPECT_EQ(r->source, t::PinSource::Policy);
  // Parsing does not check the key the way create() does, which would refuse one this short.
  EXPECT_EQ(r->key.as_str(), "abc");
  EXPECT_EQ(r->gateway.as_str(), "https://gw.example");
  for (std::string bad : {R"("just a string")", R"({"gateway":"https://gw.example","source":"policy"})",
                          R"({"gateway":"https://gw.example","key":"k","source":"admin"})"}) {
    auto e = t::policy::parse_policy_trust(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind, t::TrustError::Kind::InvalidPolicy) << e.error().message();
    EXPECT_TRUE(e.error().message().ends_with("; configure manifestTrust with gateway, key and source"));
  }
  EXPECT_EQ(veltranquist_json::to_string(*r), R"({"gateway":"https://gw.example","key":"abc","source":"policy"})");
}

TEST(Brand, DefaultsAndSlot) {
  const auto& d = vb::brand::default_brand();
  // Artwork: a 1024 by 1024 PNG, a 44 by 44 PNG and an ICO.
  auto png_size = [](std::span<const std::uint8_t> b) {
    // PNG numbers are big-endian. Width is at byte 16 and height at 20, after the 8-byte signature
    // and the 4-byte length and 4-byte type of the first chunk. Bytes 0, 0, 4, 0 give 4 << 8 =
    // 1024.
    auto be32 = [&](std::size_t at) { return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; };
    // The size test comes first, so a short buffer is never indexed; the height ends at byte 23.
    // Data that is no PNG gives 0 by 0 and fails the comparison.
    return b.size() > 24 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? std::pair(be32(16), be32(20)) : std::pair(0, 0);
  };
  EXPECT_EQ(png_size(d.app_icon_png), std::pair(1024, 1024));
  EXPECT_EQ(png_size(d.status_icon_png), std::pair(44, 44));
  ASSERT_GT(d.favicon_ico.size(), 6u);
  EXPECT_EQ(d.favicon_ico[2], 1);  // ICO type
  // Compares addresses: until a brand is stored, get() hands out the default object itself.
  EXPECT_EQ(&vb::brand::get(), &d);
  EXPECT_EQ(d.config_file_name, "veltranquist-bridge.toml");
  EXPECT_EQ(d.env("PAT"), "QJ_BRIDGE_PAT");
  vb::Brand other = d;
  other.env_prefix = "QUENVAR_BRIDGE";
  EXPECT_EQ(other.env("PAT"), "QUENVAR_BRIDGE_PAT");
  // Major and minor decide, and the patch number is ignored. A text without three numeric parts
  // does not match, so 0.74 is refused against 0.74.0.
  EXPECT_TRUE(vb::brand::same_minor("0.74.3", "0.74.0"));
  EXPECT_FALSE(vb::brand::same_minor("0.75.0", "0.74.0"));
  EXPECT_FALSE(vb::brand::same_minor("banana", "0.74.0"));
  EXPECT_FALSE(vb::brand::same_minor("0.74", "0.74.0"));
  // The slot is process-wide: store into it only in a child process.
  static const vb::Brand stored = other;
  static const vb::Brand second = d;
  // The child exits with 0 only if the first store succeeds, the second is refused and the first
  // brand is still in place. The parent's slot stays untouched, so the check after this one and
  // later tests still see the default brand.
  EXPECT_EXIT(
      {
        bool first = vb::brand::set_brand(stored);
        bool again = vb::brand::set_brand(second);
        std::exit(first && !again && vb::brand::get().env_prefix == "QUENVAR_BRIDGE" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(vb::identity_source_path(), "/v1/bridge/whoami");
}

TEST(BuildInfo, RenderBlock) {
  TempDir d;
  ScopedEnv file("QJ_BRIDGE_CONFIG", (d / "c.toml").string());
  auto text = vb::buildinfo::render();
  std::vector<std::string> lines;
  std::string line;
  // A line is stored only when its break is reached, so text after the last break stays in line.
  // That is how the check below notices a missing final break, while an extra one would raise the
  // count above 12.
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  ASSERT_EQ(lines.size(), 12u) << text;
  EXPECT_TRUE(line.empty());  // ends with exactly one line break
  EXPECT_EQ(lines[0], "veltranquist-bridge 0.74.0");
  EXPECT_TRUE(lines[1].starts_with("commit:    "));
  EXPECT_EQ(lines[6], "os:        linux x86_64");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "paths:");
  EXPECT_EQ(lines[11], "  config:     " + (d / "c.toml").string());
}
