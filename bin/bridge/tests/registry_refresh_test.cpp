// The registry refresh against the local test gateway with a signed manifest:
// it publishes the managed MCP servers and writes their fragments, and leaves
// the last-sync record, the plugins and a failed refresh's registry alone.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/registry_refresh.hpp>
#include <veltranquist_json/codec.hpp>

#include <vq_test_gateway/bridge_content.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace tg = vq_test_gateway::bridge;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vq_test_gateway::Reply;

// One string serves as the manifest's version, the seeded sync record and, in double quotes, the
// expected etag.
constexpr std::string_view kVersion = "2026-01-01T00:00:00Z-00000001";

// Members are built from top to bottom: the home exists before the plugin folder's path is taken
// from it, and both environment variables are set before the constructor body starts the context.
struct RefreshEnv {
  vb::home_test::TempHome home;
  ScopedEnv pat{vb::brand::get().env("PAT"), std::string("vqb_pat_one")};
  fs::path org = home.dir.path() / "org-plugins";
  ScopedEnv org_var{vb::brand::get().env("ORG_PLUGINS_SYSTEM"), org.string()};
  tg::Signer signer;
  tg::ManifestSpec spec;
  std::shared_ptr<vb::BridgeContext> ctx;

  // `pinned` is the key the configuration pins; the gateway signs with `signer`.
  explicit RefreshEnv(std::optional<std::string> pinned = std::nullopt) {
    // The manifest carries a plugin as well as two servers, so the tests can show that a refresh
    // ignores the plugin. The second server has a loopback URL, which is published under the
    // gateway's origin.
    spec.version = std::string(kVersion);
    spec.plugins = {tg::PluginSpec{"demo", {{".claude-plugin/plugin.json", R"({"name":"demo"})"}}}};
    spec.managed_mcp_servers = R"([{"name":"Docs Search","url":"https://mcp.example/docs"},)"
                               R"({"name":"local","url":"http://127.0.0.1:9100/mcp"}])";
    // Without an argument the pinned key is the signer's own and signatures verify. Passing
    // another key makes every manifest from this gateway fail the check.
    home.write_config("gateway_url = \"" + home.origin() + "\"\n[sync.trust]\ngateway = \"" + home.origin() +
                      "\"\nkey = \"" + pinned.value_or(signer.public_key()) + "\"\nsource = \"operator\"\n");
    fs::create_directories(org);
    // The token from the environment is exchanged here for a bearer token.
    home.gw().on("POST", "/v1/auth/bridge/pat",
                 Reply::text(200, R"({"token":"bearer-1","ttl":3600,"headers":{}})", "application/json"));
    tg::serve(home.gw(), signer, spec);
    // The configuration and the gateway's routes are in place before the context starts. value()
    // throws if the start fails, so no test goes on with a null context.
    ctx = vb::BridgeContext::start(vb::ProxyMode::Attach).value();
  }
  // The context is let go before the home, its gateway and the environment overrides are torn
  // down.
  ~RefreshEnv() { ctx.reset(); }

  // Blocks the test thread until the coroutine has finished, so the context passed by reference
  // outlives its use. The value is the number of servers published.
  std::expected<std::size_t, vb::sync::SyncError> refresh() {
    return vb::runtime::block_on(ctx->runtime(), vb::sync::registry_refresh::refresh_registry(*ctx));
  }
  fs::path state(std::string_view name) const { return home.metadata_dir() / std::string(name); }
  // Has to run before the refresh it is meant to influence. A newer version here makes the
  // manifest count as replayed, while an equal one is accepted.
  void seed_last_sync(std::string_view version) {
    fs::create_directories(home.metadata_dir());
    spit(state("last-sync.json"),
         "{\"gateway\":\"" + home.gw().origin() + "\",\"manifest_version\":\"" + std::string(version) + "\"}");
  }
  // Flattens each entry to its key, a space and its URL, in the registry's own iteration order, so
  // comparing with a vector checks the order too.
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    for (const auto& [key, upstream] : *ctx->mcp_registry()) out.push_back(key + " " + upstream.url);
    return out;
  }
};

TEST(RegistryRefresh, TwiceAgainstOneManifestPublishesTheServersAndNeverTouchesTheSyncRecord) {
  RefreshEnv env;
  // The record already names the manifest's version, which shows that an equal version is not
  // taken for a replay.
  env.seed_last_sync(kVersion);
  const std::string record = slurp(env.state("last-sync.json"));
  // The time is kept beside the bytes because rewriting the file with the same content would pass
  // a check of the content alone.
  const auto written_at = fs::last_write_time(env.state("last-sync.json"));
  const std::vector<std::string> servers{"docs-search https://mcp.example/docs", "local " + env.home.origin() + "/mcp"};
  // The second round has to report the same two servers even though its manifest request is
  // answered from the stored envelope.
  for (int round = 0; round < 2; ++round) {
    auto n = env.refresh();
    ASSERT_TRUE(n) << round << ": " << n.error().message();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(env.published(), servers);
  }
  EXPECT_EQ(slurp(env.state("last-sync.json")), record);
  EXPECT_EQ(fs::last_write_time(env.state("last-sync.json")), written_at);

  // The fragments another process rebuilds the registry from, for this gateway.
  auto listed = veltranquist_json::from_str<vb::mcp_registry::McpServersFragment>(slurp(env.state("mcp-servers.json")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->servers.size(), 2u);
  EXPECT_EQ(listed->servers[1].url.as_str(), env.home.origin() + "/mcp");
  auto envelope = vb::mcp_registry::read_envelope_in(env.home.metadata_dir());
  // There are two layers to check: that the read succeeded, and that it found an envelope.
  ASSERT_TRUE(envelope && *envelope);
  EXPECT_EQ((*envelope)->etag, "\"" + std::string(kVersion) + "\"");
  // Nothing of the plugins: no download, no folder.
  EXPECT_TRUE(fs::is_empty(env.org));
  for (const auto& r : env.home.gw().requests()) EXPECT_EQ(r.target.find("/plugins/"), std::string::npos) << r.target;
  // Every refresh made the caches on the way revalidate; the second one reused
  // the stored envelope on "not modified".
  std::vector<std::string> asked;
  // A missing if-none-match header is noted as "-". The first request has no stored etag to send,
  // and the second sends the quoted version.
  for (const auto& r : env.home.gw().requests()) {
    if (r.target != "/v1/bridge/manifest") continue;
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-cache");
    asked.push_back(r.header("if-none-match").value_or("-"));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"-", "\"" + std::string(kVersion) + "\""}));
}

TEST(RegistryRefresh, AnEmptyServerListIsPublishedAsSuch) {
  RefreshEnv env;
  // The first refresh fills the registry with two servers, so the empty list that follows has to
  // replace something.
  ASSERT_TRUE(env.refresh());
  env.spec.managed_mcp_servers = "[]";
  tg::serve(env.home.gw(), env.signer, env.spec);
  auto n = env.refresh();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(env.published().empty());
  auto listed = veltranquist_json::from_str<vb::mcp_registry::McpServersFragment>(slurp(env.state("mcp-servers.json")));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->servers.empty());
  // No record was seeded here, and two successful refreshes have not created one.
  EXPECT_FALSE(fs::exists(env.state("last-sync.json")));
}

TEST(RegistryRefresh, RefusedManifestsLeaveTheRegistryAndItsFragmentsAsTheyWere) {
  {
    // Signed with another key than the pinned one.
    RefreshEnv forged(tg::Signer().public_key());
    // A fresh signer has a key of its own, so the manifest signed by the environment's signer does
    // not match the pinned one.
    auto bad = forged.refresh();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().get<vb::sync::error::SignatureFailed>()) << bad.error().message();
    EXPECT_TRUE(forged.published().empty());
    EXPECT_FALSE(fs::exists(forged.state("mcp-servers.json")));
  }
  // Older than the version last applied.
  RefreshEnv replayed;
  // June is later than the manifest's January version, so the served manifest counts as older than
  // what was applied.
  replayed.seed_last_sync("2026-06-01T00:00:00Z-00000001");
  auto old = replayed.refresh();
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().get<vb::sync::error::ReplayedManifest>()) << old.error().message();
  EXPECT_TRUE(replayed.published().empty());
  // A refused manifest must not be stored either, or a later refresh could reuse it on "not
  // modified".
  EXPECT_FALSE(fs::exists(replayed.state("manifest-envelope.json")));
}

}  // namespace
