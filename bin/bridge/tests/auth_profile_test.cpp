// The signed-in bridge profile: the cached or minted bearer, one re-mint
// after a refused old bearer, and the per-gateway, per-user profile cache.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace cache = veltranquist_bridge::auth::cache;
namespace pc = veltranquist_bridge::auth::profile_cache;
using veltranquist_identifiers::UserId;
using vq_test_gateway::Reply;

// Builds a token in three dot-separated parts: a fixed header, the claims in unpadded base64url,
// and an empty signature after the last dot. The caller picks the user a bearer names through
// `sub`, or leaves `sub` out for a bearer that names nobody.
std::string token_for(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + vb::base64::encode_url_no_pad(claims) + ".";
}

constexpr std::string_view kProfile =
    R"({"inference_gateway_base_url":"https://gw.example/v1","auth_scheme":"bearer"})";

pc::BridgeProfileResponse profile_named(std::string scheme) {
  pc::BridgeProfileResponse p;
  p.inference_gateway_base_url = "https://gw.example/v1";
  p.auth_scheme = std::move(scheme);
  return p;
}

struct ProfileEnv {
  vb::home_test::TempHome home;
  vb::config::Config config;

  // The configuration points at the test gateway's own origin, so the mint and profile requests
  // both land where `count` can see them. The mint reply names `u-minted` while `cache_bearer`
  // defaults to `u-cached`, which lets a test tell which bearer was used in the end.
  ProfileEnv() {
    vb::fsutil_test::spit(home.dir / "pat.txt", "vqb_pat_one.secret\n");
    home.write_config("gateway_url = \"" + home.origin() + "\"\n[pat]\nfile = \"~/pat.txt\"\n");
    config = home.load_config();
    home.gw().on("POST", "/v1/auth/bridge/pat",
                 Reply::text(200, R"({"token":")" + token_for(R"({"sub":"u-minted"})") + R"(","ttl":3600})",
                             "application/json"));
  }

  // A bearer in the cache, issued `age` seconds ago.
  void cache_bearer(std::uint64_t age, std::string token = token_for(R"({"sub":"u-cached"})")) {
    // The binding is captured from `config` as it stands, so a test that changes the configuration
    // must do so before calling this. The lifetime is 3600 seconds, far above the ages used here,
    // so a cached bearer is refused by the gateway's answer and not by expiry. A failed ASSERT
    // leaves this helper only; the test itself runs on.
    auto binding = cache::CredentialBinding::capture(config).value();
    vb::gateway::types::HelperOutput out{std::move(token), 3600, {}};
    ASSERT_TRUE(cache::write_bound_at(config, config.gateway(), out, binding, cache::now_unix().value() - age));
  }

  // The comparison gives 0 or 1 for each recorded request. The target must match in full, so a
  // query string would make it a different one.
  std::size_t count(std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : home.gw().requests()) n += r.target == target;
    return n;
  }

  auto fetch() {
    auto client = home.client(config.gateway());
    return home.run(vb::auth::profile::fetch_signed_in(config, client));
  }
};

TEST(ProfileFetch, RefusedCachedBearerIsReMintedOnlyWhenOld) {
  struct Case {
    std::uint64_t age;
    bool retried;
  };
  // The two ages lie on either side of the limit for a second try. At 60 seconds the 401 is final:
  // no mint, one profile request. At 121 seconds the bearer is minted anew and the request
  // repeated: one mint, two profile requests.
  for (const Case c : {Case{60, false}, Case{121, true}}) {
    ProfileEnv env;
    env.cache_bearer(c.age);
    // The single 401 is answered first and the standing 200 afterwards. A wrong retry at age 60
    // would therefore succeed and fail the checks below.
    env.home.gw().once("GET", "/v1/bridge/profile", Reply::text(401, R"({"message":"token revoked"})"));
    env.home.gw().on("GET", "/v1/bridge/profile", Reply::text(200, std::string(kProfile), "application/json"));
    vb::obs::capture::Capture capture;
    auto r = env.fetch();
    EXPECT_EQ(env.count("/v1/auth/bridge/pat"), c.retried ? 1u : 0u) << c.age;
    EXPECT_EQ(env.count("/v1/bridge/profile"), c.retried ? 2u : 1u) << c.age;
    if (c.retried) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(capture.with_message("gateway refused a stale bearer for the bridge profile; re-minting once").size(),
                1u);
      // Remembered under the user of the bearer finally used.
      auto kept = pc::load_for(env.config.gateway(), UserId::try_new("u-minted").value());
      // Two layers are checked: the outer one says the cache could be read, the inner one that it
      // holds an entry for this user.
      ASSERT_TRUE(kept && *kept);
      EXPECT_EQ((*kept)->auth_scheme, "bearer");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "gateway returned status 401 Unauthorized from profile: token revoked");
    }
  }
}

TEST(ProfileFetch, MintsWithoutACachedBearerAndNeverRetriesAFreshOne) {
  ProfileEnv env;
  // The refusal is permanent, so a retry would show up as a second request. A bearer minted a
  // moment ago cannot be stale, and its 401 is the final answer.
  env.home.gw().on("GET", "/v1/bridge/profile", Reply::text(401, ""));
  auto r = env.fetch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vb::auth::profile::ProfileFetchError::Gateway>());
  EXPECT_EQ(env.count("/v1/auth/bridge/pat"), 1u);
  EXPECT_EQ(env.count("/v1/bridge/profile"), 1u);
}

TEST(ProfileFetch, NoCredentialIsTheSignInError) {
  ProfileEnv env;
  // The `[pat]` table goes while `pat.txt` stays on disk: a token file that the configuration does
  // not name is no credential. The request log must stay empty, since the failure comes before
  // anything is sent.
  env.home.write_config("gateway_url = \"" + env.home.origin() + "\"\n");
  env.config = env.home.load_config();
  auto r = env.fetch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vb::auth::profile::ProfileFetchError::Credential>());
  EXPECT_TRUE(r.error().message().starts_with("sign in to fetch the bridge profile: ")) << r.error().message();
  EXPECT_TRUE(env.home.gw().requests().empty());
}

TEST(ProfileFetch, ABearerWithoutAUserIsNotCached) {
  ProfileEnv env;
  env.cache_bearer(10, token_for(R"({"email":"x@y.example"})"));
  env.home.gw().on("GET", "/v1/bridge/profile", Reply::text(200, std::string(kProfile), "application/json"));
  vb::obs::capture::Capture capture;
  // The fetch still succeeds; only remembering the profile is skipped, because its cache key needs
  // a user.
  ASSERT_TRUE(env.fetch());
  EXPECT_EQ(capture.with_message("the bearer names no user; the bridge profile is not cached").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*pc::cache_path()));
}

TEST(ProfileCache, OneEntryPerGatewayAndUserNewestLast) {
  vb::home_test::TempHome home(false);
  const auto alice = UserId::try_new("alice").value();
  const auto bob = UserId::try_new("bob").value();
  // Four writes cover three keys. The first and the last share one, as the trailing "/" is
  // dropped, so "four" replaces "one" and moves to the end: the file holds "two", "three", "four".
  ASSERT_TRUE(pc::remember("https://a.example/", alice, profile_named("one")));
  ASSERT_TRUE(pc::remember("https://a.example", bob, profile_named("two")));
  ASSERT_TRUE(pc::remember("https://b.example", alice, profile_named("three")));
  ASSERT_TRUE(pc::remember("https://a.example", alice, profile_named("four")));

  auto file = veltranquist_json::from_str<pc::Cached>(vb::fsutil_test::slurp(*pc::cache_path())).value();
  ASSERT_EQ(file.entries.size(), 3u);
  EXPECT_EQ(file.entries[0].profile.auth_scheme, "two");
  EXPECT_EQ(file.entries[2].gateway, "https://a.example");
  EXPECT_EQ(file.entries[2].profile.auth_scheme, "four");
  EXPECT_EQ(vb::fsutil_test::mode_of(*pc::cache_path()), 0600u);

  // The key drops trailing "/" both ways.
  EXPECT_EQ(pc::load_for("https://a.example///", alice).value()->auth_scheme, "four");
  EXPECT_EQ(pc::load_for("https://b.example/", alice).value()->auth_scheme, "three");
  // Bob has an entry for the other gateway only. A missing entry is a successful read without a
  // value, not an error.
  EXPECT_FALSE(pc::load_for("https://b.example", bob).value());

  // A damaged file is reported on read and replaced on the next write.
  vb::fsutil_test::spit(*pc::cache_path(), "{");
  auto damaged = pc::load_for("https://a.example", alice);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("decode cached bridge profile ")) << damaged.error().message();
  ASSERT_TRUE(pc::remember("https://a.example", alice, profile_named("five")));
  EXPECT_EQ(pc::load_for("https://a.example", alice).value()->auth_scheme, "five");
}

TEST(ProfileCache, LoadNeedsACachedBearer) {
  ProfileEnv env;
  ASSERT_TRUE(pc::remember(env.config.gateway(), UserId::try_new("u-cached").value(), profile_named("kept")));
  // The entry exists, but without a bearer there is no user to look it up for. The bearer cached
  // next has `sub` `u-cached`, which matches the stored key.
  EXPECT_FALSE(pc::load(env.config).value());
  env.cache_bearer(5);
  EXPECT_EQ(pc::load(env.config).value()->auth_scheme, "kept");
}

}  // namespace
