// Manifest retrieval against the in-process test gateway: the conditional
// request, reuse of the stored envelope after a 304, the error for a body that
// is no envelope, and the stored envelope of another gateway.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/manifest.hpp>
#include <veltranquist_bridge/sync/manifest_cache.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/sync/error/config.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include "home_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace {

namespace vb = veltranquist_bridge;
namespace rt = veltranquist_bridge::runtime;
namespace sync = veltranquist_bridge::sync;
namespace cache = veltranquist_bridge::sync::manifest_cache;
using sync::Freshness;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;
using veltranquist_models::bridge::manifest::SignedManifestEnvelope;
using vq_test_gateway::Reply;

// The same constant registers the stubbed reply and filters the captured requests, so a test
// counts exactly the target it answered.
constexpr std::string_view kManifestPath = "/v1/bridge/manifest";

// The payload is itself JSON text carried as a string, so it goes through the model's serializer,
// which escapes its quotes. Pasting {"v":1} into a body by hand would produce an invalid envelope.
std::string envelope_json(std::string_view payload, std::string_view signature) {
  SignedManifestEnvelope e{std::string(payload),
                           veltranquist_models::bridge::ids::ManifestSignature(std::string(signature))};
  return veltranquist_json::to_string(e);
}

// A home and configuration of its own pointing at the local gateway, a PAT in
// the environment that the gateway exchanges for "bearer-1", and a runtime
// with the shared HTTPS client.
struct FetchEnv {
  // Must stay the first member: members are initialized in declaration order, and both the
  // configuration path and the references below are taken from it. Destruction runs the other way,
  // so the scoped variables go before the home does.
  vb::home_test::TempHome home;
  ScopedEnv config_file{vb::brand::get().env("CONFIG"), (home.dir.path() / "config.toml").string()};
  ScopedEnv pat_var{vb::brand::get().env("PAT"), std::string("vqb_pat_one")};
  // From here on the members are aliases into home and own nothing, so they hold only while this
  // object stays in place.
  const TempDir& dir = home.dir;
  vq_test_gateway::Gateway& gateway = home.gw();
  std::shared_ptr<rt::Runtime>& runtime = home.rt;
  std::optional<vb::gateway::http::Client>& http = home.http;

  // The file is written here because the gateway's origin is known only once home exists. The
  // token answer stands for the whole test, so whether a run mints a bearer or takes a cached one
  // is up to the code under test.
  FetchEnv() {
    vb::fsutil_test::spit(dir.path() / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n");
    gateway.on("POST", "/v1/auth/bridge/pat",
               Reply::text(200, R"({"token":"bearer-1","ttl":3600,"headers":{}})", "application/json"));
  }

  // Writes the cache file directly, so a test can plant an envelope no fetch has produced. The URL
  // must parse, since value() throws otherwise; a null etag stores an envelope without a
  // validator.
  void store_envelope(const std::string& gateway_url, const SignedManifestEnvelope& envelope,
                      std::optional<std::string> etag) {
    cache::EnvelopeFragment f{veltranquist_identifiers::ValidatedUrl::try_new(gateway_url).value(), envelope,
                              std::move(etag)};
    auto dir = vb::config::paths::dirs::bridge_metadata_dir().value();
    // The metadata directory may not exist in a new home, and writing the file would then fail; an
    // existing directory is left as it is.
    std::filesystem::create_directories(dir);
    vb::fsutil_test::spit(dir / cache::kEnvelopeFile, veltranquist_json::to_string_pretty(f));
  }

  // Sets the standing answer, used for any number of requests; a reply queued with once() is
  // served ahead of it.
  void answer_manifest(Reply reply) { gateway.on("GET", std::string(kManifestPath), std::move(reply)); }

  // Configuration and fetch failures come back as the same error type, so a test that prints the
  // error's message also explains a broken setup. Each call loads the configuration anew.
  std::expected<vb::sync::steps::FetchedManifest, vb::sync::SyncError> fetch(Freshness f = Freshness::Memo) {
    // As a command would: the configuration loaded once, then handed to the step.
    auto config = vb::config::Config::load();
    if (!config) return std::unexpected(vb::sync::SyncError(vb::sync::error::Config{config.error()}));
    // block_on returns after the task has finished, so config, a local here, outlives the
    // coroutine that works with it.
    return rt::block_on(*runtime, sync::manifest::fetch_authenticated_manifest(*http, *config, f));
  }

  // The token exchange reaches the same gateway, so it has to be filtered out before requests are
  // counted. The whole target is compared, which means a manifest request with a query string
  // would not be counted. Arrival order is kept.
  std::vector<vq_test_gateway::CapturedRequest> manifest_requests() const {
    std::vector<vq_test_gateway::CapturedRequest> out;
    for (auto& r : gateway.requests()) {
      if (r.target == kManifestPath) out.push_back(r);
    }
    return out;
  }
};

// Without a value the header is left out altogether, which is not the same answer as an empty
// ETag.
Reply envelope_reply(const std::string& body, std::optional<std::string> etag) {
  Reply r = Reply::text(200, body, "application/json");
  if (etag) r.headers.emplace_back("ETag", *etag);
  return r;
}

// A first run with nothing stored: no validator can be sent, and the default freshness adds no
// cache directive.
TEST(ManifestFetch, FetchedEnvelopeCarriesTheAnswersEtag) {
  FetchEnv env;
  env.answer_manifest(envelope_reply(envelope_json(R"({"v":1})", "sig-1"), R"(W/"abc")"));

  auto got = env.fetch();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->gateway, env.gateway.origin());
  EXPECT_EQ(got->envelope.payload, R"({"v":1})");
  EXPECT_EQ(got->envelope.signature.as_str(), "sig-1");
  // The weak prefix and the quotes belong to the validator. Dropping them here would make a later
  // conditional request differ from what the gateway issued.
  EXPECT_EQ(got->etag, std::optional<std::string>(R"(W/"abc")"));
  EXPECT_FALSE(got->reused_stored);

  auto requests = env.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::optional<std::string>("Bearer bearer-1"));
  // This is the same number the verification tests name as the newest schema the bridge supports;
  // the gateway is told it with the request.
  EXPECT_EQ(requests[0].header("x-bridge-manifest-schema"), std::optional<std::string>("2"));
  EXPECT_EQ(requests[0].header("if-none-match"), std::nullopt);
  EXPECT_EQ(requests[0].header("cache-control"), std::nullopt);
}

// Both freshness modes accept a 304. A new environment per round keeps the bearer, the stored file
// and the request log of one mode out of the other.
TEST(ManifestFetch, NotModifiedReusesTheStoredEnvelope) {
  for (Freshness f : {Freshness::Memo, Freshness::Fresh}) {
    SCOPED_TRACE(std::string(sync::as_str(f)));
    FetchEnv env;
    // The 304 below has an empty body, so this payload can reach the result only from the stored
    // file.
    SignedManifestEnvelope stored{R"({"stored":true})", veltranquist_models::bridge::ids::ManifestSignature("sig-s")};
    // The origin is the same although the stored text has a trailing "/".
    env.store_envelope(env.gateway.origin() + "/", stored, R"("e1")");
    env.answer_manifest(Reply::text(304, ""));

    auto got = env.fetch(f);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->envelope, stored);
    EXPECT_EQ(got->etag, std::optional<std::string>(R"("e1")"));
    EXPECT_TRUE(got->reused_stored);

    auto requests = env.manifest_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Sent exactly as stored, quotes included.
    EXPECT_EQ(requests[0].header("if-none-match"), std::optional<std::string>(R"("e1")"));
    // A fresh fetch adds no-cache but still sends the validator, so it may end in a 304 as well.
    // The memo mode must leave the header out.
    EXPECT_EQ(requests[0].header("cache-control"),
              f == Freshness::Fresh ? std::optional<std::string>("no-cache") : std::nullopt);
  }
}

// Covers valid JSON of the wrong shape and a body that is no JSON at all; both must end in the
// same error kind, with the start of the body quoted.
TEST(ManifestFetch, BodyThatIsNoEnvelopeNamesItsStart) {
  // 130 characters of which many take two bytes: the cut counts characters.
  std::string long_text;
  // One round adds two characters in three bytes, so 65 rounds give 130 characters in 195 bytes.
  for (int i = 0; i < 65; ++i) long_text += "\xC3\xA9x";
  struct Case {
    const char* name;
    std::string body;
    std::string snippet;
  };
  // In the second row "<html>" uses 6 of the 120 characters, leaving 114, which are 57 rounds of
  // two characters, or 57 * 3 = 171 bytes. The first body is shorter than the limit and is quoted
  // whole.
  const Case cases[] = {
      {"json without the envelope's members", R"({"manifest":{}})", R"({"manifest":{}})"},
      {"not json, cut after 120 characters", "<html>" + long_text, "<html>" + long_text.substr(0, 57 * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchEnv env;
    env.answer_manifest(Reply::text(200, c.body));
    auto got = env.fetch();
    ASSERT_FALSE(got);
    // get() yields null when the error is of another kind, so the pointer must be checked before
    // its members are read.
    const auto* shape = got.error().get<vb::sync::error::ManifestShape>();
    ASSERT_NE(shape, nullptr) << got.error().message();
    EXPECT_EQ(shape->cause.kind, vb::sync::error::ManifestShapeCause::Kind::Gateway);
    // Only the text before and after the parentheses is pinned. What stands between them is the
    // parser's own wording, which may change without breaking this test.
    EXPECT_THAT(shape->cause.inner.text,
                testing::StartsWith("manifest response is not a signed envelope this bridge understands ("));
    EXPECT_THAT(shape->cause.inner.text, testing::EndsWith("); response starts with: " + c.snippet));
  }
}

// An envelope is reusable only for the origin it was stored for. Offering its ETag elsewhere could
// turn a 304 into another gateway's manifest, so neither the validator nor the envelope is used.
TEST(ManifestFetch, StoredEnvelopeOfAnotherGatewayIsIgnored) {
  FetchEnv env;
  SignedManifestEnvelope stored{"{}", veltranquist_models::bridge::ids::ManifestSignature("sig-other")};
  env.store_envelope("https://other.example", stored, R"("other")");
  // Without an ETag sent, a 304 is a refusal like any other status.
  env.answer_manifest(Reply::text(304, ""));

  auto got = env.fetch();
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().get<vb::sync::error::Gateway>(), nullptr) << got.error().message();
  EXPECT_THAT(got.error().message(), testing::HasSubstr("304"));
  auto requests = env.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("if-none-match"), std::nullopt);
}

// A damaged cache file counts as no cache: the run goes on without a validator instead of failing,
// and the served envelope is returned.
TEST(ManifestFetch, UnreadableStoredEnvelopeMeansAFullFetch) {
  FetchEnv env;
  auto dir = vb::config::paths::dirs::bridge_metadata_dir().value();
  std::filesystem::create_directories(dir);
  vb::fsutil_test::spit(dir / cache::kEnvelopeFile, "{not json");
  env.answer_manifest(envelope_reply(envelope_json("{}", "sig"), std::nullopt));

  auto got = env.fetch();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->etag, std::nullopt);
  // at() throws when no request was captured, so an empty log fails the test instead of reading
  // past the end.
  EXPECT_EQ(env.manifest_requests().at(0).header("if-none-match"), std::nullopt);
}

// The bearer was minted in this same run, so a 401 ends the fetch after one manifest request;
// compare the next test, where the refused bearer came from the cache.
TEST(ManifestFetch, RefusedFreshBearerIsNotRetried) {
  FetchEnv env;
  env.answer_manifest(Reply::text(401, R"({"message":"token revoked"})", "application/json"));

  auto got = env.fetch();
  ASSERT_FALSE(got);
  const auto* refused = got.error().get<vb::sync::error::GatewayUnauthorized>();
  ASSERT_NE(refused, nullptr) << got.error().message();
  EXPECT_EQ(refused->rejection.status, 401);
  EXPECT_EQ(refused->rejection.credential, sync::manifest::kFreshCredential);
  // The configuration file is the redirected one; the token file stays where login writes it.
  EXPECT_EQ(refused->rejection.config_file, (env.dir.path() / "config.toml").string());
  EXPECT_EQ(refused->rejection.pat_file,
            (vb::basedirs::bridge_config_dir().value() / std::string(vb::brand::get().pat_file_name)).string());
  // The configuration was found through this variable, so the note has to name it for the user to
  // know which file was in effect.
  EXPECT_THAT(refused->rejection.override_note, ::testing::HasSubstr(vb::brand::get().env("CONFIG")));
  EXPECT_EQ(env.manifest_requests().size(), 1u);
  // The refused bearer is not offered again by the next run.
  EXPECT_FALSE(std::filesystem::exists(vb::auth::cache::cache_path().value()));
}

// Two runs on one environment: the first fills the token cache, the second has its cached bearer
// refused and must recover within the same call.
TEST(ManifestFetch, RefusedCachedBearerIsReplacedOnce) {
  FetchEnv env;
  env.answer_manifest(envelope_reply(envelope_json("{}", "sig"), std::nullopt));
  ASSERT_TRUE(env.fetch());  // mints and caches "bearer-1"
  // Clears the request log. Otherwise the first run's manifest request and token exchange would be
  // counted below, giving 3 and 2 instead of 2 and 1.
  env.gateway.reset_counters();

  // The queued 401 meets the first attempt; the retry then gets the standing 200 set above.
  env.gateway.once("GET", std::string(kManifestPath), Reply::text(401, ""));
  // Replaces the earlier token answer, so the authorization header shows which exchange a bearer
  // came from.
  env.gateway.on("POST", "/v1/auth/bridge/pat",
                 Reply::text(200, R"({"token":"bearer-2","ttl":3600,"headers":{}})", "application/json"));
  // Has to exist before the fetch, because it is the fetch that logs the message counted below.
  vb::obs::capture::Capture capture;
  auto got = env.fetch();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(capture.with_message("gateway refused the cached token; discarding it and re-authenticating").size(), 1u);
  // The retry carries the newly minted bearer, not the refused one, and so does the fetched manifest.
  const auto requests = env.manifest_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer bearer-2");
  EXPECT_EQ(got->bearer, "bearer-2");
  // Each matching target adds one. A total of one shows that the first attempt used the cached
  // bearer and only the retry minted a new one.
  std::size_t pat = 0;
  for (const auto& r : env.gateway.requests()) pat += r.target == "/v1/auth/bridge/pat";
  EXPECT_EQ(pat, 1u);
}

// The content downloads on a client of their own.
struct DownloadEnv {
  // The client is built on the runtime's executor, so the runtime must be declared before it.
  vq_test_gateway::Gateway gateway;
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::build({.workers = 2, .blocking_threads = 2}).value();
  std::optional<vb::gateway::http::Client> http{vb::gateway::build_http_client(rt::executor(*runtime))};
  // The client is dropped while its executor still runs, and the runtime is shut down after that.
  // Leaving it to member destruction would skip the explicit shutdown.
  ~DownloadEnv() {
    http.reset();
    runtime->shutdown();
  }
  // The base URL ends in "/" on purpose: the expected targets start with a single slash, so
  // joining must not double it.
  vb::gateway::GatewayClient client() const { return vb::gateway::GatewayClient(gateway.origin() + "/", *http); }
  template <class T>
  T run(vb::runtime::Task<T> task) {
    return rt::block_on(*runtime, std::move(task));
  }
};

using Kind = vb::gateway::GatewayError::Kind;
const auto kPlugin = veltranquist_identifiers::PluginId::try_new("acme-tools").value();

// The check works on the path text. Two adjacent dots are refused even inside a name, as in
// "a/b..c", while single dots as in "a.b/c.d.txt" pass.
TEST(PluginDownloads, UnsafeRelativePathsAreRefusedWithoutARequest) {
  DownloadEnv env;
  env.gateway.on("GET", "/v1/bridge/plugins/acme-tools/a.b/c.d.txt", Reply::text(200, "ok"));
  auto c = env.client();
  for (std::string path : {"../x", "a/../b", "a/b..c", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    auto got = env.run(c.fetch_plugin_file(kPlugin, path, "t"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::UnsafePath);
  }
  // Must come before the valid download below, which adds a request to the same log.
  EXPECT_TRUE(env.gateway.requests().empty());
  auto fine = env.run(c.fetch_plugin_file(kPlugin, "a.b/c.d.txt", "t"));
  ASSERT_THAT(fine, IsOk());
  EXPECT_EQ(*fine, "ok");
}

// The dropped connection is tried again; the 500 is an answer and ends the call. Two requests
// prove both halves: one would mean no retry, three a retry of the 500.
TEST(PluginDownloads, FileRetriesOnlyAMissingResponse) {
  DownloadEnv env;
  Reply dropped;
  dropped.drop = true;
  env.gateway.once("GET", "/v1/bridge/plugins/acme-tools/x.txt", dropped);
  env.gateway.on("GET", "/v1/bridge/plugins/acme-tools/x.txt", Reply::text(500, "boom"));
  auto got = env.run(env.client().fetch_plugin_file(kPlugin, "x.txt", "t"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Rejected);
  EXPECT_EQ(got.error().status(), 500u);
  EXPECT_EQ(env.gateway.requests().size(), 2u);
}

// A 404 and a 409 are results the caller chooses between by variant index, not errors. The 403
// stands for a refusal and arrives as an error with no variant to inspect.
TEST(PluginDownloads, ArchiveAnswers) {
  // 64 hexadecimal digits are the length of a SHA-256 digest, which try_new accepts.
  const std::string digest(64, 'a');
  const std::string path = "/v1/bridge/plugins/acme-tools/archive/" + digest;
  struct Case {
    unsigned status;
    std::size_t variant;  // Archive, NotServed, Conflict; npos: an error
  };
  for (const Case c : {Case{200, 0}, Case{404, 1}, Case{409, 2}, Case{403, std::string::npos}}) {
    SCOPED_TRACE(c.status);
    DownloadEnv env;
    env.gateway.on("GET", path, Reply::text(c.status, "bytes"));
    auto got = env.run(env.client().fetch_plugin_archive(
        kPlugin, veltranquist_models::bridge::ids::Sha256Digest::try_new(digest).value(), "t"));
    if (c.variant == std::string::npos) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Kind::Rejected);
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->index(), c.variant);
    if (c.variant == 0) {
      EXPECT_EQ(std::get<0>(*got).bytes, "bytes");
    }
  }
}

// A "#" or "?" in a plugin or file name must not cut the request short, and a
// space must not make the request unsendable: names travel percent-encoded.
TEST(PluginDownloads, NamesReachTheGatewayWhole) {
  DownloadEnv env;
  const auto odd = veltranquist_identifiers::PluginId::try_new("c#d?e").value();
  const std::string digest(64, 'a');
  // "#" becomes %23 and "?" becomes %3F in the plugin name. In the file path below, the space
  // becomes %20 while the "/" after "docs" stays a separator.
  env.gateway.on("GET", "/v1/bridge/plugins/c%23d%3Fe/archive/" + digest, Reply::text(200, "archive"));
  env.gateway.on("GET", "/v1/bridge/plugins/acme-tools/docs/C%23%20notes.md", Reply::text(200, "notes"));
  auto c = env.client();
  auto archive = env.run(
      c.fetch_plugin_archive(odd, veltranquist_models::bridge::ids::Sha256Digest::try_new(digest).value(), "t"));
  ASSERT_THAT(archive, IsOk());
  // Fatal on purpose, since std::get<0> on the next line throws for any other alternative.
  ASSERT_EQ(archive->index(), 0u);
  EXPECT_EQ(std::get<0>(*archive).bytes, "archive");
  auto file = env.run(c.fetch_plugin_file(kPlugin, "docs/C# notes.md", "t"));
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(*file, "notes");
  std::vector<std::string> targets;
  for (const auto& r : env.gateway.requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ::testing::ElementsAre("/v1/bridge/plugins/c%23d%3Fe/archive/" + digest,
                                              "/v1/bridge/plugins/acme-tools/docs/C%23%20notes.md"));
}

// An empty key string is still an answer and is handed on as it is. A null or absent member counts
// as missing, and a body that is no JSON as undecodable.
TEST(PluginDownloads, PublicKeyAnswers) {
  struct Case {
    const char* body;
    std::optional<std::string> key;
    // Compared only in rows without a key; the successful rows fill it with Serialize, which is
    // not looked at.
    Kind error;
  };
  const Case cases[] = {
      {R"({"pubkey":"a2V5","other":1})", "a2V5", Kind::Serialize},
      {R"({"pubkey":""})", "", Kind::Serialize},
      {R"({"pubkey":null})", std::nullopt, Kind::PubkeyMissing},
      {"{}", std::nullopt, Kind::PubkeyMissing},
      {"not json", std::nullopt, Kind::PubkeyDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DownloadEnv env;
    env.gateway.on("GET", "/v1/bridge/pubkey", Reply::text(200, c.body, "application/json"));
    auto got = env.run(env.client().fetch_pubkey());
    // Tests for presence, not for content: the row with the empty string goes this way too.
    if (c.key) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.error);
    }
    // The key is requested without a bearer, so it can be fetched before any sign-in.
    EXPECT_EQ(env.gateway.requests().at(0).header("authorization"), std::nullopt);
  }
}

}  // namespace
