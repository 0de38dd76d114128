// The MCP ownership record and the agent's configuration file under a writer
// killed at every file-changing step: right after the kill every server of
// the bridge's in the file is recorded (the user's never is), the file still
// parses, and the next run leaves exactly the managed servers recorded, the
// user's server in place and no temporary behind.
#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <functional>
#include <set>

#include <unistd.h>

#include <veltranquist_bridge/integration/codex/resources.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/integration/opencode/resources.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>
#include <veltranquist_models/yaml.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
namespace hw = vb::host_writer_test;
namespace kp = vb::testing::kill_points;
namespace sidecar = vb::integration::mcp_sidecar;
using vb::fsutil_test::names_in;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using Keys = std::set<std::string>;
using Servers = std::vector<hw::ManagedMcpServer>;

// One writer that keeps its servers' keys in the MCP sidecar.
struct Writer {
  std::string name;
  std::string config_name;
  std::string user_config;  // holds the user's own server "mine"
  // Returns whether the writer succeeded. `dir` is the agent's configuration folder, and the list
  // is the full set wanted, so a managed server missing from it is to be removed.
  std::function<bool(const fs::path& dir, const Servers&)> sync;
  // The server keys in the file's text; none when it does not parse.
  std::function<std::optional<Keys>(const std::string&)> servers;
};

const vb::proxy::LoopbackEndpoint kLoopback = hw::loopback(48223);

// A document without the table gives an empty set, while text that does not parse or is no mapping
// gives no set at all. The kill test needs that difference to tell a torn file from one without
// servers.
std::optional<Keys> yaml_servers(const std::string& text) {
  auto doc = veltranquist_models::yaml::parse(text);
  if (!doc || !doc->as_mapping()) return std::nullopt;
  Keys out;
  if (const auto* table = doc->as_mapping()->find("mcp_servers"); table && table->as_mapping()) {
    for (const auto& e : *table->as_mapping()) out.insert(*e.key.as_string());
  }
  return out;
}

std::optional<Keys> toml_servers(const std::string& text) {
  try {
    const toml::table doc = toml::parse(text);
    Keys out;
    if (const auto* table = doc["mcp_servers"].as_table()) {
      // The key is a view into the parsed document, so it is copied before the document goes out
      // of scope.
      for (const auto& [key, value] : *table) out.insert(std::string(key.str()));
    }
    return out;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Collects names directly under `mcp` as well as those in `mcp.servers`, because an entry in
// either place would be a server. The name "servers" itself is taken as the table:
// `{"mcp":{"a":{},"servers":{"b":{}}}}` gives a and b.
std::optional<Keys> json_servers(const std::string& text) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  Keys out;
  if (const auto* mcp = doc.as_object().if_contains("mcp"); mcp && mcp->is_object()) {
    for (const auto& m : mcp->as_object()) {
      if (m.key() != "servers") out.insert(std::string(m.key()));
    }
    if (const auto* table = mcp->as_object().if_contains("servers"); table && table->is_object()) {
      for (const auto& m : table->as_object()) out.insert(std::string(m.key()));
    }
  }
  return out;
}

// Each writer starts from a file of its own format that already holds the user's server "mine".
// The report is made anew for each call and dropped, since success is all the tests look at.
std::vector<Writer> writers() {
  return {
      {"hermes", "config.yaml", "zeta: 1\nmcp_servers:\n  mine:\n    command: my-server\n",
       [](const fs::path& dir, const Servers& servers) {
         vb::host_sync::HostSyncReport report;
         return vb::integration::hermes::sync_config(dir, kLoopback, true, servers, report).has_value();
       },
       yaml_servers},
      {"codex", "config.toml", "model = \"o4\"\n\n[mcp_servers.mine]\ncommand = \"my-server\"\n",
       [](const fs::path& dir, const Servers& servers) {
         vb::host_sync::HostSyncReport report;
         return vb::integration::codex::edit_config_toml(dir, kLoopback, true, servers, report).has_value();
       },
       toml_servers},
      {"opencode", "opencode.json",
       R"({"theme": "dark", "mcp": {"servers": {"mine": {"type": "local", "command": ["my-server"]}}}})",
       [](const fs::path& dir, const Servers& servers) {
         vb::host_sync::HostSyncReport report;
         return vb::integration::opencode::resources::write_mcp_servers(dir / "opencode.json", kLoopback, servers,
                                                                        report)
             .has_value();
       },
       json_servers},
  };
}

// Drops the order, so the record can be compared with the servers found in the file.
Keys as_set(const std::vector<std::string>& v) { return Keys(v.begin(), v.end()); }

// First counts the file-changing steps of one full run, then repeats that run once per step,
// killed at that step. After each kill the state on disk is checked as it was left, and an
// ordinary sync then has to repair it.
TEST(McpSidecarKill, EveryWriteStepLeavesARecordTheNextRunRepairs) {
  const Servers before{hw::server("alpha"), hw::server("beta")};
  // The killed run drops alpha and adds gamma.
  const Servers after{hw::server("beta"), hw::server("gamma")};
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    vb::fsutil_test::TempDir tmp;
    const fs::path dir = tmp / "agent";
    const fs::path config = dir / w.config_name;
    const fs::path record = sidecar::beside(config);
    // Rebuilds the folder from nothing, so every kill starts from the same state: the user's file
    // plus alpha and beta, both recorded. Without this a later round would start from the repaired
    // state of the round before.
    const auto prepare = [&] {
      fs::remove_all(dir);
      fs::create_directories(dir);
      spit(config, w.user_config);
      ASSERT_TRUE(w.sync(dir, before));
      ASSERT_EQ(as_set(sidecar::read(record).value()), (Keys{"alpha", "beta"}));
    };
    // `_exit` ends the process without running destructors or exit handlers, so a child running
    // this does not delete the temporary folder the test still needs. Code 3 marks a sync that
    // failed by itself.
    const auto killed_run = [&] { ::_exit(w.sync(dir, after) ? 0 : 3); };

    prepare();
    const kp::Count count = kp::count_writes(killed_run);
    ASSERT_FALSE(count.error) << *count.error;
    // With too few counted steps the loop below would pass while testing almost nothing.
    ASSERT_GT(count.writes, 4);
    // Steps are numbered from 1, and the last one is included.
    for (int n = 1; n <= count.writes; ++n) {
      SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(count.writes));
      prepare();
      const kp::Outcome killed = kp::kill_at(killed_run, n);
      ASSERT_TRUE(killed.killed) << killed.error.value_or("ended before the kill");

      const auto in_file = w.servers(slurp(config));
      ASSERT_TRUE(in_file) << slurp(config);
      auto recorded = sidecar::read(record);
      ASSERT_TRUE(recorded) << recorded.error().message();
      EXPECT_TRUE(in_file->contains("mine"));
      EXPECT_FALSE(as_set(*recorded).contains("mine"));
      // Checked in one direction: a key in the file must be recorded, but a recorded key may be
      // absent from the file. A writer can thus record gamma before writing it and forget alpha
      // after removing it. The opposite order would leave a managed server that later runs take
      // for the user's.
      for (const auto& key : *in_file) {
        if (key != "mine") {
          EXPECT_TRUE(as_set(*recorded).contains(key)) << key << " is in the file but not recorded";
        }
      }

      ASSERT_TRUE(w.sync(dir, after));
      // The repair finishes what the killed run started, wherever it stopped: alpha is gone, gamma
      // is in, and the record now matches the file exactly.
      EXPECT_EQ(w.servers(slurp(config)), (Keys{"beta", "gamma", "mine"}));
      EXPECT_EQ(sidecar::read(record).value(), (std::vector<std::string>{"beta", "gamma"}));
      for (const auto& name : names_in(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name << " was left behind";
    }
  }
}

// Removing the last managed server records nothing and keeps the user's.
TEST(McpSidecarKill, TheLastServerGoneRemovesTheRecord) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    vb::fsutil_test::TempDir tmp;
    const fs::path dir = tmp / "agent";
    fs::create_directories(dir);
    spit(dir / w.config_name, w.user_config);
    ASSERT_TRUE(w.sync(dir, {hw::server("alpha")}));
    // Asserted first, so that its absence below shows a removal and not a record that was never
    // written.
    ASSERT_TRUE(fs::exists(sidecar::beside(dir / w.config_name)));
    // An empty list takes out the last managed server. The record file itself must then go, not
    // stay behind with an empty list.
    ASSERT_TRUE(w.sync(dir, {}));
    EXPECT_FALSE(fs::exists(sidecar::beside(dir / w.config_name)));
    EXPECT_EQ(w.servers(slurp(dir / w.config_name)), Keys{"mine"});
  }
}

}  // namespace
