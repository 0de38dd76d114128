// The install identity, the port record and the identity probe of a listener.
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/peer.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>

#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "fsutil_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace identity = veltranquist_bridge::proxy::identity;
namespace portfile = veltranquist_bridge::proxy::portfile;
namespace peer = veltranquist_bridge::proxy::peer;
using identity::InstallId;
using testing::HasSubstr;
using veltranquist_bridge::fsutil_test::mode_of;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::slurp;
using veltranquist_bridge::fsutil_test::spit;
using veltranquist_bridge::fsutil_test::TempDir;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;

// Builds a port record on one line with an additional key, `extra`, so each record that reads
// successfully also shows that unknown keys are tolerated. Schema, port, install id and pid are
// the parts the tests vary.
std::string record_json(std::uint32_t schema, std::uint16_t port, std::string_view install_id, std::uint32_t pid = 1) {
  return "{\"schema\":" + std::to_string(schema) + ",\"port\":" + std::to_string(port) +
         ",\"pid\":" + std::to_string(pid) + ",\"install_id\":\"" + std::string(install_id) +
         "\",\"config_dir\":\"/c\",\"bound_at_unix\":5,\"version\":\"1.0.0\",\"extra\":true}";
}

// Starts from a file that holds the placeholder with a line end, and follows it through
// replacement and a second read.
TEST(InstallIdentity, PlaceholderIsReplacedWithAFreshIdentity) {
  TempDir dir;
  const auto path = dir / "bridge-install.id";
  spit(path, "unknown\n");
  veltranquist_bridge::obs::capture::Capture logs;
  auto id = InstallId::establish_at(path);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->as_str().size(), 11u);
  EXPECT_TRUE(id->is_known());
  // The file holds the identity alone, without a line end, and is readable and writable by its
  // owner only.
  EXPECT_EQ(slurp(path), id->as_str());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(logs.with_message("install identity file holds a placeholder; re-minting").size(), 1u);
  // The second call has to find the stored identity. Minting another one would make the install a
  // stranger to its own records.
  auto again = InstallId::establish_at(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->as_str(), id->as_str());
}

// Equality is not enough: two installs that both lack an identity hold the same text, and treating
// them as one would let each claim the other's listener or record.
TEST(InstallIdentity, SameInstallNeedsTwoKnownEqualIdentities) {
  EXPECT_TRUE(InstallId("abc").same_install(InstallId("abc")));
  EXPECT_FALSE(InstallId("abc").same_install(InstallId("abd")));
  EXPECT_FALSE(InstallId("unknown").same_install(InstallId("unknown")));
  EXPECT_FALSE(InstallId("").same_install(InstallId("")));
}

// Separates three results: a record, success without a record, and an error. A well-formed record
// of another install, or one with the placeholder, is no error; it just isn't ours.
TEST(PortRecord, ReadTable) {
  TempDir dir;
  const auto path = dir / "bridge-proxy.json";
  const InstallId ours("ours-id-123");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;  // when read succeeds with a record
    const char* error;                  // substring of the error, when it fails
  } cases[] = {
      {"our record", record_json(1, 48220, "ours-id-123"), 48220, nullptr},
      {"another install's record", record_json(1, 48220, "theirs"), std::nullopt, nullptr},
      {"placeholder install", record_json(1, 48220, "unknown"), std::nullopt, nullptr},
      {"schema 2", record_json(2, 48220, "ours-id-123"), std::nullopt, ": unsupported port record schema 2"},
      {"port out of range", record_json(1, 48227, "ours-id-123"), std::nullopt, ": port outside supported range"},
      {"not JSON", "{", std::nullopt, "parse "},
      {"missing field", R"({"schema":1,"port":48217})", std::nullopt, "missing field `pid`"},
  };
  // Every case overwrites the same file, so no result can come from an earlier case's text.
  for (const auto& c : cases) {
    spit(path, c.text);
    auto r = portfile::read_at(path, ours);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // `r` says whether reading worked and `*r` whether there was a record for us. Both cases
      // without a record compare as an empty port.
      EXPECT_EQ(*r ? std::optional<std::uint16_t>((*r)->port) : std::nullopt, c.port) << c.name;
    }
  }
  // A missing file is an ordinary state and gives success without a record.
  std::filesystem::remove(path);
  auto absent = portfile::read_at(path, ours);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(PortRecord, WrittenPrettyInKeyOrderPrivateAndClearedOnlyByItsProcess) {
  TempDir dir;
  // write, clear and preferred_port take no path, so the variable must point into the temporary
  // folder before the first of them runs.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  const InstallId ours("ours-id-123");
  ASSERT_TRUE(portfile::write(48219, ours));
  const auto path = *portfile::portfile_path();
  const std::string text = slurp(path);
  EXPECT_EQ(mode_of(path), 0600u);
  // The closing brace is the last byte; the file has no final line end.
  EXPECT_EQ(text.back(), '}');
  std::vector<std::size_t> at;
  // The space after each colon is part of the search text, so a compact record would not be found.
  for (const char* key : {"\"schema\": 1", "\"port\": 48219", "\"pid\": ", "\"install_id\": \"ours-id-123\"",
                          "\"config_dir\": \"", "\"bound_at_unix\": ", "\"version\": "}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key << " in " << text;
  }
  // Rising positions prove the key order. A missing last key would slip through here, as npos is
  // the largest value, which is why each position is checked above as well.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_THAT(text, HasSubstr("\n  \"port\""));
  EXPECT_EQ(*portfile::preferred_port(ours), std::optional<std::uint16_t>(48219));

  // A record naming another process stays.
  spit(path, record_json(1, 48219, "ours-id-123", static_cast<std::uint32_t>(::getpid()) + 1));
  // The record carries our install id but a pid one above ours. Clearing reports success and
  // leaves the file in place.
  ASSERT_TRUE(portfile::clear(ours));
  EXPECT_TRUE(std::filesystem::exists(path));
  // Writing again puts this process's pid into the record, so the same call now removes it.
  ASSERT_TRUE(portfile::write(48219, ours));
  ASSERT_TRUE(portfile::clear(ours));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// "Is a directory" alone does not say which file the proxy could not read or write.
TEST(PortRecord, FailuresNameTheFileAndKeepTheCause) {
  TempDir dir;
  const InstallId ours("ours-id-123");
  const auto path = dir / "bridge-proxy.json";
  // A folder where the record should be makes reading and writing fail alike, whatever user runs
  // the test.
  std::filesystem::create_directory(path);
  auto read = portfile::read_at(path, ours);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + path.string() + ": Is a directory");
  // The error keeps its code besides the text, so a caller can test for the cause without
  // comparing strings.
  EXPECT_TRUE(read.error().is(std::errc::is_a_directory));
  auto written = portfile::write_at(path, 48217, ours);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), testing::StartsWith("write " + path.string() + ": "));
  EXPECT_TRUE(written.error().is(std::errc::is_a_directory)) << written.error().message();

  // An ordinary file stands where the parent folder should be, so the failure comes earlier, and
  // the message names that folder and not the record.
  const auto blocked = dir / "not-a-folder";
  spit(blocked, "x");
  auto made = portfile::write_at(blocked / "bridge-proxy.json", 48217, ours);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "create " + blocked.string() + ": Not a directory");
}

// Builds a listener's answer about itself. With `started` false the last field is left out, which
// must be enough for the answer to be rejected.
std::string whoami(std::string_view product, std::string_view install_id, bool started = true) {
  std::string s = "{\"schema\":1,\"product\":\"" + std::string(product) + "\",\"install_id\":\"" +
                  std::string(install_id) +
                  "\",\"config_dir\":\"/their/cfg\",\"port\":48217,\"pid\":77,\"version\":\"1.2.3\"";
  if (started) s += ",\"started_at_unix\":9";
  return s + "}";
}

// Another install is recognised only by a complete answer that names our product and a known
// identity; anything less is Unidentified, even when the install id is ours.
TEST(PeerIdentity, ProbeOutcomes) {
  const InstallId ours("ours-id-123");
  struct Case {
    const char* name;
    Reply reply;
    std::string_view kind;
  } cases[] = {
      {"our install", Reply::text(200, whoami("veltranquist-bridge", "ours-id-123"), "application/json"), "OurInstall"},
      {"another install", Reply::text(200, whoami("veltranquist-bridge", "theirs"), "application/json"),
       "OtherInstall"},
      {"another product", Reply::text(200, whoami("something-else", "ours-id-123"), "application/json"),
       "Unidentified"},
      {"placeholder identity", Reply::text(200, whoami("veltranquist-bridge", "unknown"), "application/json"),
       "Unidentified"},
      {"no started_at_unix", Reply::text(200, whoami("veltranquist-bridge", "ours-id-123", false)), "Unidentified"},
      {"404", Reply::text(404, "nope"), "Unidentified"},
  };
  // A new gateway for each case, so each has its own port and a single configured answer.
  for (auto& c : cases) {
    Gateway gw;
    gw.on("GET", "/__bridge/whoami", c.reply);
    auto got = peer::probe_identity(gw.port(), ours);
    EXPECT_EQ(peer::kind_name(got), c.kind) << c.name;
    // Entered only by the case of our own install; the values come from whoami().
    if (auto* o = std::get_if<peer::OurInstall>(&got)) {
      EXPECT_EQ(o->who.pid, 77u);
      EXPECT_EQ(o->who.config_dir, "/their/cfg");
    }
  }
  Gateway silent;
  // The connection is accepted and then closed without an answer. Something does listen, so the
  // outcome is Unidentified, while NoListener is kept for a port that takes no connection.
  Reply drop;
  drop.drop = true;
  silent.on("GET", "/__bridge/whoami", drop);
  EXPECT_EQ(peer::kind_name(peer::probe_identity(silent.port(), ours)), "Unidentified");
  EXPECT_EQ(silent.accepted_connections(), 2u) << "two attempts";
  EXPECT_EQ(peer::kind_name(peer::probe_identity(veltranquist_bridge::proxy_test::unused_port(), ours)), "NoListener");
}

TEST(PeerIdentity, RequestOnTheWire) {
  Gateway gw;
  gw.on("GET", "/__bridge/whoami", Reply::text(200, whoami("veltranquist-bridge", "x"), "application/json"));
  // The outcome is of no interest here, only the request that the gateway recorded.
  peer::probe_identity(gw.port(), InstallId("y"));
  auto reqs = gw.requests();
  // A probe that gets an answer is not repeated, in contrast to the two attempts on a dropped
  // connection.
  ASSERT_EQ(reqs.size(), 1u);
  // The Host header carries the address without the port.
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

}  // namespace
