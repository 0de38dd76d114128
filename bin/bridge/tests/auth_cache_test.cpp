/*
 * Drives the bearer cache and the derived session ids against a real file in a throwaway home,
 * passing the clock in as plain numbers where expiry matters. A CacheEnv redirects the home and
 * cache variables, writes a PAT file and builds a configuration; a test then typically stores an
 * entry at second 1000, changes one input and reads back at a chosen second. What ties the two
 * steps together is the credential binding, a gateway plus a digest, worked out again from the
 * current configuration and compared with the stored one. Environment variables are process-wide,
 * so the CacheEnv must exist before a cache path is asked for and must outlive the calls that use
 * it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/brand.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace vb = veltranquist_bridge;
namespace cache = veltranquist_bridge::auth::cache;
namespace sid = veltranquist_bridge::auth::session_identity;
namespace cfg = veltranquist_bridge::config;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;
using vb::gateway::types::HelperOutput;

namespace {

// The trailing slash matters: the cache entry keeps this text as given, while the binding holds
// the gateway without the slash.
constexpr const char* kGateway = "https://gw.example/";
// The digest covers the trimmed token, so "tok-1\n" and "  tok-1  " both give this value.
constexpr const char* kPatDigest = "8c6092401550f0c6c9bffcce42a0e1f251dabe17ba1f33ca5707ff8c1c2ecd3a";  // "tok-1"
constexpr const char* kGeneration = "6f1c2a6e-7d1b-4e5e-9a31-1f2d3c4b5a69";

// Truncates an existing file but creates no parent folders. The temporary stream closes at the end
// of the statement, so the text can be read back by the next call.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened gives an empty string, which then shows up as a text mismatch.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A home and cache folder of its own, a PAT file "tok-1\n" and a configuration
// naming it.
struct CacheEnv {
  // Declared first because the members below are initialised from its path; destruction runs in
  // reverse, so they are gone before it is.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  // A PAT variable inherited from the shell would win over the PAT file and change the digests.
  ScopedEnv pat_var{vb::brand::get().env("PAT"), std::nullopt};
  cfg::Config config;

  CacheEnv() {
    write(dir / "pat.txt", "tok-1\n");
    config.gateway_url = veltranquist_identifiers::ValidatedUrl::try_new(kGateway).value();
    // The tilde is resolved through HOME, so this works only while the redirected variable is in
    // place.
    config.pat = cfg::PatConfig{"~/pat.txt"};
  }
  std::filesystem::path file() const { return cache::cache_path().value(); }
  // Captured afresh at each call, so it follows later edits of the PAT file. A test that needs the
  // earlier state must keep the returned value.
  cache::CredentialBinding binding() const { return cache::CredentialBinding::capture(config).value(); }
  // A failed ASSERT in here leaves only this helper; the calling test carries on.
  void store(const HelperOutput& out, std::uint64_t now, std::string_view gateway = kGateway) const {
    auto r = cache::write_bound_at(config, gateway, out, binding(), now);
    ASSERT_THAT(r, IsOk());
  }
};

// Shaped like a JWT, but only the middle part has content: base64url of a JSON object with the
// subject, which is all cached_user needs. The subject goes in unescaped, so it must hold no
// quotes or backslashes.
std::string token_for(std::string_view sub) {
  return "h." + vb::base64::encode_url_no_pad("{\"sub\":\"" + std::string(sub) + "\"}") + ".s";
}

}  // namespace

// Each row sets exactly one of digest and error, and that choice selects the branch checked at the
// end.
TEST(CredentialBindingCapture, DigestsAndFailures) {
  struct Case {
    const char* name;
    bool pat_file;
    std::optional<std::string> pat_content;
    // none: no session section at all, and the generation flag is then ignored
    std::optional<bool> session_enabled;
    bool generation;
    std::optional<std::string> digest;
    std::optional<std::string> error;
  };
  // A PAT and an enabled session together give a digest that belongs to neither alone. A disabled
  // session drops out even with a generation, while an enabled one without a generation fails
  // although a usable PAT is present.
  const Case cases[] = {
      {"pat only", true, "tok-1\n", std::nullopt, false, kPatDigest, std::nullopt},
      {"pat and session", true, "tok-1", true, true, "09536f1cbbc26610b885cee4ea9d4e4dedce4101408b145c8e999beafd9acf3b",
       std::nullopt},
      {"session only", false, std::nullopt, true, true,
       "6c0dad86fc27b63bda296cea92d6caccebeb08783a8bb0bd49bfe9f0cd427560", std::nullopt},
      {"disabled session is left out", true, "  tok-1  ", false, true, kPatDigest, std::nullopt},
      {"enabled session without generation", true, "tok-1", true, false, std::nullopt,
       "legacy session has no credential identity; sign in again"},
      {"nothing configured", false, std::nullopt, std::nullopt, false, std::nullopt,
       "no credential identity configured"},
      {"empty pat file", true, " \n", std::nullopt, false, std::nullopt, "configured PAT is empty"},
  };
  for (const auto& c : cases) {
    CacheEnv env;
    if (c.pat_content) write(env.dir / "pat.txt", *c.pat_content);
    // The constructor has already written the PAT file; dropping the setting is what takes it out
    // of use.
    if (!c.pat_file) env.config.pat.reset();
    if (c.session_enabled) {
      std::optional<veltranquist_identifiers::Uuid> gen;
      if (c.generation) gen = veltranquist_identifiers::Uuid::parse(kGeneration).value();
      env.config.session = cfg::SessionConfig{gen, c.session_enabled};
    }
    auto b = cache::CredentialBinding::capture(env.config);
    if (c.digest) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message();
      EXPECT_EQ(b->digest, *c.digest) << c.name;
      EXPECT_EQ(b->gateway, "https://gw.example") << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message(), *c.error) << c.name;
    }
  }
}

// The URL parses and the PAT is usable, so the query string alone is what denies the gateway an
// identity.
TEST(CredentialBindingCapture, GatewayWithoutIdentityFails) {
  CacheEnv env;
  env.config.gateway_url = veltranquist_identifiers::ValidatedUrl::try_new("https://gw.example/?x=1").value();
  EXPECT_FALSE(cache::CredentialBinding::capture(env.config));
}

TEST(BearerCache, WritesCompactJsonInFieldOrderWithMode0600) {
  CacheEnv env;
  env.store(HelperOutput{"t", 100, {}}, 1000);
  // Compared as exact text, which pins field order, the absence of whitespace, the empty headers
  // object and the sum 1000 + 100 = 1100.
  EXPECT_EQ(
      slurp(env.file()),
      std::string(
          R"({"output":{"token":"t","ttl":100,"headers":{}},"expires_at":1100,"gateway":"https://gw.example/",)") +
          R"("binding":{"gateway":"https://gw.example","digest":")" + kPatDigest + R"("}})");
  struct stat st {};
  ASSERT_EQ(::stat(env.file().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(env.file().parent_path().filename(), vb::brand::get().data_dir_name);
}

TEST(BearerCache, ExpiryMarginAndAge) {
  struct Case {
    std::uint64_t ttl;
    std::uint64_t read_at;
    std::uint64_t margin;
    std::optional<std::int64_t> age;  // none: not handed out
  };
  // An entry is handed out while read time plus margin stays below its expiry. Stored at 1000 with
  // ttl 100 it expires at 1100: 1069 + 30 = 1099 is a hit, 1070 + 30 = 1100 is a miss.
  const Case cases[] = {
      {100, 1069, 30, 69},            // valid 31 more seconds
      {100, 1070, 30, std::nullopt},  // valid exactly 30 more seconds
      {0, 1000, 0, std::nullopt},     // ttl 0 is never returned
      {100, 900, 0, 0},               // a clock behind the write time gives age 0
  };
  for (const auto& c : cases) {
    CacheEnv env;
    env.store(HelperOutput{"t", c.ttl, {}}, 1000);
    auto r = cache::read_aged_at(env.config, kGateway, c.margin, c.read_at);
    ASSERT_THAT(r, IsOk());
    if (c.age) {
      ASSERT_TRUE(*r) << c.read_at;
      // The file holds no write time, so the age comes from expiry less ttl: 1100 - 100 = 1000,
      // and 1069 - 1000 = 69.
      EXPECT_EQ((*r)->age.count(), *c.age);
      EXPECT_EQ((*r)->output.token, "t");
    } else {
      EXPECT_FALSE(*r) << c.read_at;
      EXPECT_TRUE(std::filesystem::exists(env.file())) << "an expired entry is kept";
    }
  }
}

TEST(BearerCache, ExpiryTimeSaturates) {
  CacheEnv env;
  // A plain 64-bit sum would wrap to 999 and look long expired; the expiry stops at the maximum
  // instead.
  env.store(HelperOutput{"t", std::numeric_limits<std::uint64_t>::max(), {}}, 1000);
  auto text = slurp(env.file());
  EXPECT_NE(text.find("\"expires_at\":18446744073709551615"), std::string::npos) << text;
  // Adding this margin to 2000 without a limit would wrap to 1999 and make the entry look fresh.
  auto r = cache::read_for_at(env.config, kGateway, std::numeric_limits<std::uint64_t>::max(), 2000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(BearerCache, StaleEntriesAreRemoved) {
  struct Case {
    const char* name;
    void (*change)(CacheEnv&);
    const char* read_gateway;
  };
  // The second row changes nothing on disk: the gateway is compared as written, so the two
  // spellings miss each other although their bindings agree.
  const Case cases[] = {
      {"pat file content changed", [](CacheEnv& e) { write(e.dir / "pat.txt", "tok-2\n"); }, kGateway},
      {"gateway text differs by a trailing slash", [](CacheEnv&) {}, "https://gw.example"},
      {"session enabled since",
       [](CacheEnv& e) {
         // The PAT is the same, but an enabled session enters the digest, so the stored binding no
         // longer fits.
         e.config.session = cfg::SessionConfig{veltranquist_identifiers::Uuid::parse(kGeneration).value(), true};
       },
       kGateway},
  };
  for (const auto& c : cases) {
    CacheEnv env;
    env.store(HelperOutput{"t", 100, {}}, 1000);
    c.change(env);
    // Second 1001 lies well within the ttl, so expiry cannot be the cause of the miss.
    auto r = cache::read_for_at(env.config, c.read_gateway, 0, 1001);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_FALSE(*r) << c.name;
    EXPECT_FALSE(std::filesystem::exists(env.file())) << c.name;
  }
}

// Rewriting the file with the same token is not a credential change, because surrounding
// whitespace never reaches the digest.
TEST(BearerCache, TrailingNewlineOfThePatFileDoesNotInvalidate) {
  CacheEnv env;
  env.store(HelperOutput{"t", 100, {}}, 1000);
  write(env.dir / "pat.txt", "tok-1");
  auto r = cache::read_for_at(env.config, kGateway, 0, 1001);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(BearerCache, EntryWithoutBindingIsStale) {
  CacheEnv env;
  std::filesystem::create_directories(env.file().parent_path());
  // The expiry lies far ahead and the gateway text matches, so neither of them explains the miss.
  write(
      env.file(),
      R"({"output":{"token":"t","ttl":100},"expires_at":99999999999,"gateway":"https://gw.example/","binding":null})");
  auto r = cache::read_for_at(env.config, kGateway, 0, 1001);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(env.file()));
}

// Absence is not a failure: lookups come back empty and clear succeeds, so callers need no
// existence check first.
TEST(BearerCache, NoFile) {
  CacheEnv env;
  auto r = cache::read_aged(env.config, kGateway, 30);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto g = cache::cached_gateway();
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(cache::clear());
  EXPECT_FALSE(cache::cached_user(env.config, kGateway));
}

TEST(BearerCache, UnreadableFileHealsOnReadOnly) {
  // The first and last texts are well-formed JSON, so valid syntax alone does not make an entry
  // readable.
  for (std::string_view content :
       {"{}", "not json at all", R"({"output":{"token":"t","ttl":1},"expires_at":5,"gateway":"nope"})"}) {
    CacheEnv env;
    std::filesystem::create_directories(env.file().parent_path());
    write(env.file(), content);

    // The inspecting calls come first because they leave the file in place; the read_aged further
    // down deletes it and reports a plain miss.
    auto g = cache::cached_gateway();
    ASSERT_FALSE(g) << content;
    const auto prefix = "parse " + env.file().string() + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(g.error().message().rfind(prefix, 0), 0u) << g.error().message();
    EXPECT_TRUE(g.error().message().ends_with("; sign in again to replace it")) << g.error().message();
    EXPECT_TRUE(g.error().is(std::errc::illegal_byte_sequence));
    EXPECT_FALSE(cache::cached_user(env.config, kGateway));
    EXPECT_TRUE(std::filesystem::exists(env.file())) << content;

    auto r = cache::read_aged(env.config, kGateway, 0);
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(std::filesystem::exists(env.file())) << content;
  }
}

TEST(BearerCache, AFileThatCannotBeReadIsAnErrorAndIsKept) {
  // Only a file that reads but does not parse is discarded; a read failure is reported.
  CacheEnv env;
  // A directory in the file's place makes reading fail for every user, root included, which
  // removing permissions would not.
  std::filesystem::create_directories(env.file());
  auto r = cache::read_aged(env.config, kGateway, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read " + env.file().string() + ": ", 0), 0u) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(env.file()));
}

// The binding taken before sign-in is checked against the current one at write time, so a bearer
// obtained with old credentials is not filed under new ones.
TEST(BearerCache, WriteRefusedWhenCredentialsOrGatewayChanged) {
  const char* refused = "gateway or credentials changed during authentication; retry sign-in";
  {
    CacheEnv env;
    auto start = env.binding();
    write(env.dir / "pat.txt", "tok-2");
    auto r = cache::write_bound_at(env.config, kGateway, HelperOutput{"t", 1, {}}, start, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
    EXPECT_FALSE(std::filesystem::exists(env.file()));
  }
  {
    CacheEnv env;
    env.store(HelperOutput{"old", 100, {}}, 1000);
    auto before = slurp(env.file());
    // The binding is current here; only the gateway argument differs from the configured one, and
    // the older entry survives byte for byte.
    auto r = cache::write_bound_at(env.config, "https://other.example", HelperOutput{"t", 1, {}}, env.binding(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
    EXPECT_EQ(slurp(env.file()), before);
  }
  {
    CacheEnv env;
    env.config.session = cfg::SessionConfig{std::nullopt, true};
    // The handmade binding is never the issue: capturing the current credentials fails first, and
    // that message is passed on.
    auto r = cache::write_bound_at(env.config, kGateway, HelperOutput{"t", 1, {}}, {"https://gw.example", "x"}, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "legacy session has no credential identity; sign in again");
    auto read = cache::read_aged(env.config, kGateway, 0);
    EXPECT_TRUE(read) << "no file: nothing to check yet";
  }
}

TEST(BearerCache, CachedGatewayAndUser) {
  CacheEnv env;
  env.store(HelperOutput{token_for("user-7"), 10, {}}, 1000);
  EXPECT_EQ(cache::cached_gateway().value()->as_str(), kGateway);
  // The entry expired at second 1010, long past on the real clock, yet the user is still named:
  // this lookup minds the gateway text and the binding, not the expiry.
  auto user = cache::cached_user(env.config, kGateway);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->as_str(), "user-7");
  EXPECT_FALSE(cache::cached_user(env.config, "https://gw.example"));
  write(env.dir / "pat.txt", "tok-2");
  EXPECT_FALSE(cache::cached_user(env.config, kGateway));
  EXPECT_TRUE(std::filesystem::exists(env.file())) << "cached_user never clears";
}

TEST(StableSessionId, MatchesReferenceUuid5Values) {
  // Reference values from an independent UUIDv5 implementation (OID namespace).
  struct Case {
    const char* gateway;
    std::string digest;
    const char* date;
    const char* expected;
  };
  // The ids depend on all three inputs, and the 5 opening the third group marks a version 5 UUID.
  // The last gateway is given as raw UTF-8 bytes.
  const Case cases[] = {
      {"https://gw.example", std::string(64, '0'), "2026-12-16", "sess_7d40cd26-6955-54bf-924f-211458f23e41"},
      {"https://gw.example", "abababababababababababababababababababababababababababababababab", "2026-12-17",
       "sess_c72ce6e5-b8a0-59fd-b12e-aab951fe919b"},
      {"http://localhost:8080/base", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "2024-02-29",
       "sess_93415a53-8687-5728-b743-94e91b00d755"},
      {"https://\xc3\xbcn\xc3\xaf.example", std::string(64, 'f'), "1999-01-01",
       "sess_28e548fc-2da1-5977-9bfc-594b377cd7e0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sid::stable_session_id_for({c.gateway, c.digest}, c.date).as_str(), c.expected) << c.gateway;
  }
}

TEST(StableSessionId, UtcDateText) {
  using namespace std::chrono;
  // A minute before midnight still counts as the same day: the time is cut off, not rounded.
  EXPECT_EQ(sid::utc_date(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59}), "2024-02-29");
  EXPECT_EQ(sid::utc_date(sys_days{year{2025} / 1 / 1}), "2025-01-01");
  EXPECT_EQ(sid::utc_date(sys_days{year{1970} / 1 / 1}), "1970-01-01");
}

TEST(StableSessionId, FollowsTheCredentialsAndFallsBackToRandom) {
  CacheEnv env;
  auto a = sid::stable_session_id(env.config);
  auto b = sid::stable_session_id(env.config);
  EXPECT_EQ(a.as_str().substr(0, 5), "sess_");
  // Either both were taken on the same UTC day or the day turned between them.
  auto today = sid::stable_session_id_for(env.binding(), sid::utc_date(std::chrono::system_clock::now()));
  EXPECT_TRUE(a == b || b == today);
  write(env.dir / "pat.txt", "tok-2");
  EXPECT_NE(sid::stable_session_id(env.config), b);

  // Without credentials no binding can be captured. The function returns a bare id and has no way
  // to report that, so each call yields a new random one with the usual prefix.
  env.config.pat.reset();
  auto r1 = sid::stable_session_id(env.config);
  auto r2 = sid::stable_session_id(env.config);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r1.as_str().substr(0, 5), "sess_");
}
