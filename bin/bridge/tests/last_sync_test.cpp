/*
 * Checks the last-sync record at three levels: its JSON form on disk, its use as delivered policy
 * for the configured gateway, and the text and merging derived from it. Most cases build a
 * LastSyncState by hand or start from full_record, pass it through the library and compare whole
 * values. Tests that go through delivered_state first construct a Home, since that lookup takes
 * its paths from the environment. The rest pass explicit file paths or stay in memory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/last_sync.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ls = veltranquist_bridge::last_sync;
using ls::HostKind;
using ls::LastSyncState;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;

namespace {

// Creates missing parent folders first, because an ofstream does not. The temporary stream is
// destroyed at the end of its statement, so the text is flushed and closed before a test reads it
// back. Existing content is replaced, not appended to.
void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Fills all seventeen keys that the round trip test lists, so a key lost in writing or reading
// shows up as an inequality. The counts run from 2 to 6 without repeating, which also exposes two
// swapped fields.
LastSyncState full_record() {
  LastSyncState s;
  s.gateway = veltranquist_identifiers::ValidatedUrl::try_new("https://gw.example.com").value();
  s.synced_at = "2026-03-01T10:00:00.5Z";
  s.manifest_version = ls::ManifestVersion::try_new("2026-03-01T09:59:00Z-0123abcd").value();
  s.installed_plugins = {"alpha"};
  s.updated_plugins = {"beta"};
  s.removed_plugins = {"gamma"};
  s.present_plugins = {"alpha", "beta"};
  s.mcp_server_count = 2;
  s.skill_count = 3;
  s.rule_count = 4;
  s.agent_count = 5;
  s.hook_count = 6;
  s.user = "ada@example.com";
  s.enabled_hosts = {HostKind::ClaudeCode, HostKind::OpenCode};
  s.auto_update = ls::AutoUpdatePolicy::Disabled;
  s.host_failures = {"claude-code: settings: denied"};
  s.malformed_plugins = {"broken"};
  return s;
}

// A metadata folder and a configuration naming https://gw.example.com, both
// under a private temporary folder.
struct Home {
  // Must stay the first member: members are initialised in declaration order, and both variables
  // below are built from its path.
  TempDir dir;
  ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
  ScopedEnv config{vb::brand::get().env("CONFIG"), (dir / "config.toml").string()};
  Home() { write_text(dir / "config.toml", "gateway_url = \"https://gw.example.com\"\n"); }
  // Has to match the path the library derives from XDG_STATE_HOME. With a wrong path the lookups
  // would find no file, and checks that expect nullopt would pass for the wrong reason.
  std::filesystem::path record() const {
    return dir.path() / "state" / std::string(vb::brand::get().data_dir_name) / "metadata" / "last-sync.json";
  }
};

}  // namespace

TEST(LastSyncRecord, RoundTripWritesEveryKeyPrettyAndPrivate) {
  TempDir d;
  const auto file = d / "last-sync.json";
  auto written = ls::write_last_sync(file, full_record());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = ls::read_last_sync(file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // The outer layer is success or error, the inner one is whether a file was there, hence two
  // dereferences.
  EXPECT_EQ(**back, full_record());

  // Absent optionals are written as null, and the keys keep the record's order.
  const std::string text = ls::to_file_text(LastSyncState{});
  const std::vector<std::string> keys = {"gateway",
                                         "synced_at",
                                         "manifest_version",
                                         "installed_plugins",
                                         "updated_plugins",
                                         "removed_plugins",
                                         "present_plugins",
                                         "mcp_server_count",
                                         "skill_count",
                                         "rule_count",
                                         "agent_count",
                                         "hook_count",
                                         "user",
                                         "enabled_hosts",
                                         "auto_update",
                                         "host_failures",
                                         "malformed_plugins"};
  std::size_t at = 0;
  for (const auto& k : keys) {
    // The newline, two-space indent and colon are part of the search, so this matches an indented
    // key and not the same word inside a value.
    auto pos = text.find("\n  \"" + k + "\": ");
    ASSERT_NE(pos, std::string::npos) << k;
    // Strictly increasing positions prove the order. Starting from 0 works for the first key too,
    // because the opening brace comes before its newline.
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  EXPECT_NE(text.find("\"gateway\": null"), std::string::npos);
  EXPECT_NE(text.find("\"user\": null"), std::string::npos);
  EXPECT_NE(text.find("\"auto_update\": \"staged\""), std::string::npos);
}

TEST(LastSyncRecord, LenientReader) {
  // Missing keys take their defaults, so an empty object equals a default record.
  auto empty = veltranquist_json::from_str<LastSyncState>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, LastSyncState{});
  EXPECT_EQ(empty->auto_update, ls::AutoUpdatePolicy::Staged);

  auto extra = veltranquist_json::from_str<LastSyncState>(R"({"future_key": [1], "gateway": null, "user": null})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(*extra, LastSyncState{});

  // A key may be missing, but null is accepted only for optional values: lists, counts and the
  // policy reject it. Unknown hosts, repeated keys and negative counts fail as well.
  for (const char* bad :
       {R"({"installed_plugins": null})", R"({"skill_count": null})", R"({"auto_update": null})",
        R"({"enabled_hosts": ["not-a-host"]})", R"({"user": "a", "user": "b"})", R"({"skill_count": -1})"}) {
    EXPECT_FALSE(veltranquist_json::from_str<LastSyncState>(bad).has_value()) << bad;
  }
}

TEST(LastSyncRecord, ReadErrorsNameTheFile) {
  TempDir d;
  // A missing file is a successful read with no record, not an error.
  EXPECT_EQ(ls::read_last_sync(d / "none.json").value(), std::nullopt);

  const auto comma = d / "comma.json";
  write_text(comma, R"({"skill_count": 1,})");
  auto parse = ls::read_last_sync(comma);
  ASSERT_FALSE(parse.has_value());
  EXPECT_NE(parse.error().get<ls::Parse>(), nullptr);
  EXPECT_TRUE(parse.error().message().starts_with("parse replay state " + comma.string() + ": "))
      << parse.error().message();
  EXPECT_TRUE(parse.error().source().has_value());

  // A folder exists but cannot be read as a file, which forces the Read error without relying on
  // permissions, which root would bypass.
  const auto folder = d / "folder.json";
  std::filesystem::create_directory(folder);
  auto read = ls::read_last_sync(folder);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().get<ls::Read>(), nullptr);
  EXPECT_TRUE(read.error().message().starts_with("read replay state " + folder.string() + ": "))
      << read.error().message();

  EXPECT_EQ(ls::ReplayStateError(ls::PathUnresolvable{}).message(), "bridge metadata path unresolvable");
  EXPECT_EQ(ls::ReplayStateError(ls::PathUnresolvable{}).source(), std::nullopt);
}

TEST(LastSyncRecord, BelongsToComparesOrigins) {
  struct Case {
    std::optional<std::string> recorded;
    std::string configured;
    bool belongs;
  };
  // Origins are compared, not strings: a trailing slash, host case and the default port 443 make
  // no difference, while another port, scheme or host does. A record without a gateway belongs to
  // none.
  const std::vector<Case> cases = {
      {std::nullopt, "https://gw.example.com", false},
      {"https://gw.example.com", "https://gw.example.com/", true},
      {"https://gw.example.com/", "https://gw.example.com", true},
      {"https://GW.example.com:443", "https://gw.example.com", true},
      {"https://gw.example.com", "https://gw.example.com:8443", false},
      {"https://gw.example.com", "http://gw.example.com", false},
      {"https://gw.example.com", "https://other.example.com", false},
  };
  for (const auto& c : cases) {
    LastSyncState s;
    if (c.recorded) s.gateway = veltranquist_identifiers::ValidatedUrl::try_new(*c.recorded).value();
    EXPECT_EQ(s.belongs_to(c.configured), c.belongs) << c.recorded.value_or("<none>") << " vs " << c.configured;
  }
  // Text that does not parse as a URL still compares equal apart from the trailing slash.
  EXPECT_TRUE(ls::same_origin("not a url/", "not a url"));
}

TEST(LastSyncRecord, DeliveredStateIgnoresAnotherGateway) {
  Home home;
  EXPECT_EQ(ls::delivered_state().value(), std::nullopt);
  EXPECT_EQ(ls::last_synced_enabled_hosts().value(), std::nullopt);

  // This parses as a default record, whose gateway is unset, so it counts as not delivered.
  write_text(home.record(), "{}");
  EXPECT_EQ(ls::delivered_state().value(), std::nullopt);

  // Only the gateway differs from a usable record, so the nullopt results below come from the
  // origin check alone.
  auto other = full_record();
  other.gateway = veltranquist_identifiers::ValidatedUrl::try_new("https://other.example.com").value();
  ASSERT_TRUE(ls::write_last_sync(home.record(), other).has_value());
  EXPECT_EQ(ls::delivered_state().value(), std::nullopt);
  EXPECT_EQ(ls::last_synced_auto_update_policy().value(), std::nullopt);
  // A record from another gateway is ignored, not deleted.
  EXPECT_TRUE(std::filesystem::exists(home.record()));

  auto mine = full_record();
  mine.gateway = veltranquist_identifiers::ValidatedUrl::try_new("https://gw.example.com/").value();
  ASSERT_TRUE(ls::write_last_sync(home.record(), mine).has_value());
  EXPECT_EQ(ls::last_synced_enabled_hosts().value(), (std::vector<HostKind>{HostKind::ClaudeCode, HostKind::OpenCode}));
  EXPECT_EQ(ls::last_synced_auto_update_policy().value(), ls::AutoUpdatePolicy::Disabled);

  // An empty list is a delivered policy, not an absent one.
  mine.enabled_hosts.clear();
  ASSERT_TRUE(ls::write_last_sync(home.record(), mine).has_value());
  EXPECT_EQ(ls::last_synced_enabled_hosts().value(), std::vector<HostKind>{});
}

TEST(LastSyncRecord, DeliveredStateErrors) {
  Home home;
  write_text(home.record(), "[");
  auto corrupt = ls::last_synced_enabled_hosts();
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_NE(corrupt.error().get<ls::Parse>(), nullptr);

  // Replaces the corrupt record with a good one, so the broken configuration is the only error
  // left to report.
  ASSERT_TRUE(ls::write_last_sync(home.record(), full_record()).has_value());
  write_text(home.dir / "config.toml", "gateway_url = [\n");
  auto config = ls::delivered_state();
  ASSERT_FALSE(config.has_value());
  const auto* c = config.error().get<ls::Config>();
  ASSERT_NE(c, nullptr);
  // The configuration error's message passes through unchanged, without a prefix like those of
  // Parse and Read.
  EXPECT_EQ(config.error().message(), c->error.message());
}

TEST(LastSyncRecord, SummaryLines) {
  struct Case {
    std::string name;
    LastSyncState state;
    std::string line;
  };
  LastSyncState clean;
  clean.synced_at = "2026-03-01T10:00:00Z";
  clean.manifest_version = ls::ManifestVersion::try_new("2026-03-01T09:59:00Z-0123abcd").value();
  LastSyncState partial = clean;
  partial.host_failures = {"claude-code: settings: denied", "opencode: config: busy"};
  partial.malformed_plugins = {"broken"};
  LastSyncState only_malformed = clean;
  only_malformed.malformed_plugins = {"a", "b"};
  // Either kind of failure switches the line to the partial form and the wording to "last applied
  // manifest". An empty failure list leaves its part out, as in "malformed only". Unset time and
  // manifest print as "unknown" and "?".
  const std::vector<Case> cases = {
      {"clean", clean, "2026-03-01T10:00:00Z (manifest 2026-03-01T09:59:00Z-0123abcd)"},
      {"partial", partial,
       "partial \u2014 2 host(s) failed (claude-code: settings: denied, opencode: config: busy), 1 malformed "
       "plugin(s); 2026-03-01T10:00:00Z (last applied manifest 2026-03-01T09:59:00Z-0123abcd)"},
      {"malformed only", only_malformed,
       "partial \u2014 2 malformed plugin(s); 2026-03-01T10:00:00Z (last applied manifest "
       "2026-03-01T09:59:00Z-0123abcd)"},
      {"empty", LastSyncState{}, "unknown (manifest ?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.summary_line(), c.line) << c.name;
}

TEST(LastSyncRecord, PartialRunKeepsThePreviousDeliveredPolicy) {
  LastSyncState previous = full_record();
  LastSyncState next;
  next.gateway = previous.gateway;
  next.manifest_version = ls::ManifestVersion::try_new("2026-04-01T00:00:00Z-ffffffff").value();
  next.enabled_hosts = {HostKind::Hermes};
  // Differs from the Disabled in previous, so keeping the old policy is visible in the result.
  next.auto_update = ls::AutoUpdatePolicy::Staged;
  next.installed_plugins = {"delta"};
  next.skill_count = 9;
  next.host_failures = {"hermes: config: denied"};

  // Copied before next is moved from below. Only the manifest version, enabled hosts and
  // auto-update policy come from previous; plugins, counts and failures stay those of the new run,
  // such as skill_count 9 rather than 3.
  LastSyncState expected = next;
  expected.manifest_version = previous.manifest_version;
  expected.enabled_hosts = previous.enabled_hosts;
  expected.auto_update = previous.auto_update;
  EXPECT_EQ(std::move(next).retaining_delivered_policy_of(previous), expected);
}
