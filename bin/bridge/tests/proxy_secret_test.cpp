// The loopback secret file, the tokens derived from it and the endpoint that
// hands out bearer texts.
#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "fsutil_test_support.hpp"

namespace {

namespace secret = veltranquist_bridge::proxy::secret;
namespace scoped = veltranquist_bridge::proxy::scoped_token;
namespace pf = veltranquist_bridge::proxy::private_file;
using testing::HasSubstr;
using testing::StartsWith;
using veltranquist_bridge::fsutil::IoError;
using veltranquist_bridge::fsutil_test::mode_of;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::slurp;
using veltranquist_bridge::fsutil_test::spit;
using veltranquist_bridge::fsutil_test::TempDir;
using veltranquist_bridge::ids::LoopbackSecret;
using veltranquist_models::HostKind;

// These are the characters of unpadded base64url. An empty string passes as well, so the caller
// checks the length separately. The cast is needed because isalnum is undefined for negative char
// values.
bool url_safe(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// File operations whose read says "permission denied", as a file of another
// account would (a root test run cannot produce that with modes).
pf::Ops denying_reads(bool removal_fails) {
  // Starting from the real operations leaves everything but read and remove working on the disk.
  pf::Ops ops = pf::real_ops();
  auto real_read = ops.read;
  // Both lambdas must see the same flag, and they outlive this function inside the returned Ops,
  // so it is held by a shared pointer.
  auto denied = std::make_shared<bool>(true);
  ops.read = [real_read, denied](
                 const std::filesystem::path& p) -> veltranquist_bridge::fsutil::IoResult<std::optional<std::string>> {
    // Reads are denied until a removal has gone through; after that they reach the disk, so a
    // newly minted file can be read.
    if (*denied)
      return std::unexpected(IoError(std::make_error_code(std::errc::permission_denied), "Permission denied"));
    return real_read(p);
  };
  auto real_remove = ops.remove;
  ops.remove = [real_remove, denied,
                removal_fails](const std::filesystem::path& p) -> veltranquist_bridge::fsutil::IoResult<> {
    // A refused removal returns before the flag is cleared and before the disk is touched: the
    // file stays and remains unreadable through these operations.
    if (removal_fails)
      return std::unexpected(IoError(std::make_error_code(std::errc::operation_not_permitted), "remove refused"));
    *denied = false;
    return real_remove(p);
  };
  return ops;
}

TEST(LoopbackSecretFile, MintedSecretIs43UrlSafeCharactersPrivateWithoutLineBreak) {
  TempDir dir;
  // The two directories do not exist yet, so minting has to create them; the mode of the inner one
  // is checked below.
  const auto path = dir / "cfg/quenvar/bridge-loopback.key";
  // The capture has to be in place before the secret is minted, or the log line would be missed.
  veltranquist_bridge::obs::capture::Capture logs;
  auto s = secret::proxy_init_at(path);
  ASSERT_TRUE(s) << s.error().message();
  const std::string text = slurp(path);
  // The file holds the secret and nothing else, so a trailing line break would fail here.
  EXPECT_EQ(text, s->expose());
  EXPECT_EQ(text.size(), 43u);
  EXPECT_TRUE(url_safe(text));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  auto minted = logs.with_message("minted fresh loopback secret");
  ASSERT_EQ(minted.size(), 1u);
  // The log names the secret by its fingerprint, which lets a reader match it to a file without
  // seeing it.
  EXPECT_EQ(minted[0].field("fp"), secret::fingerprint(text));
  // The fields of all captured events are searched, not just those of the minting line.
  for (const auto& e : logs.events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(text), std::string::npos) << e.message << " shows the secret";
  // A second start serves the same secret.
  auto again = secret::proxy_init_at(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->expose(), text);
}

TEST(LoopbackSecretFile, ReadTrimsWhiteSpaceAndRefusesABlankFile) {
  TempDir dir;
  const auto path = dir / "bridge-loopback.key";
  spit(path, "  abc-DEF_123\n");
  auto s = secret::for_profile_at(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->expose(), "abc-DEF_123");

  spit(path, " \n\t");
  // A blank file differs from a missing one: even the proxy's start, which mints when there is no
  // file, refuses it with the same message as the profile read.
  for (auto r : {secret::for_profile_at(path), secret::proxy_init_at(path)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), path.string() + ": loopback secret is empty; re-apply enrollment");
  }
  EXPECT_EQ(slurp(path), " \n\t") << "a blank file is reported, not repaired";
}

TEST(LoopbackSecretFile, ForProfileNeverMintsButSecretOrMintDoes) {
  TempDir dir;
  // The endpoint takes no path, so the default location is steered into the temporary directory
  // through the environment.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  // This endpoint holds no secret of its own and must go to the file for one.
  const veltranquist_bridge::proxy::LoopbackEndpoint attached{48217, std::nullopt};
  auto s = attached.secret();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "loopback secret unavailable; proxy has not been started");
  EXPECT_TRUE(s.error().is_not_found());
  EXPECT_FALSE(attached.secret_fingerprint());
  // This has to be checked before bearer() is called below, since that call creates the file.
  EXPECT_FALSE(std::filesystem::exists(*secret::secret_path()));

  // Unlike secret(), bearer() mints when there is no file, and what it returns is the text it
  // stored.
  auto bearer = attached.bearer();
  ASSERT_TRUE(bearer) << bearer.error().message();
  const std::string stored = slurp(*secret::secret_path());
  EXPECT_EQ(*bearer, "Bearer " + stored);
  // The host bearer is derived from the secret already stored; minting a second one here would
  // break the bearer handed out just before.
  EXPECT_EQ(*attached.host_bearer(HostKind::Codex),
            "Bearer " + scoped::host_token(LoopbackSecret(stored), HostKind::Codex));
  EXPECT_EQ(attached.secret_fingerprint(), secret::fingerprint(stored));
}

// The start goes through a denied read, a removal, a mint and then a permitted read. The secret
// served must be the one now in the file, not the old one.
TEST(LoopbackSecretFile, UnreadableFileIsRemovedAndMintedAfresh) {
  TempDir dir;
  const auto path = dir / "bridge-loopback.key";
  spit(path, "old-secret");
  veltranquist_bridge::obs::capture::Capture logs;
  auto s = secret::proxy_init_at(path, denying_reads(false));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(s->expose(), "old-secret");
  EXPECT_EQ(slurp(path), s->expose());
  EXPECT_EQ(
      logs.with_message("private file was unreadable and could not be repaired; removed so it is minted afresh").size(),
      1u);
}

TEST(LoopbackSecretFile, UnreadableFileThatCannotBeRemovedNamesBothFailures) {
  TempDir dir;
  const auto path = dir / "bridge-loopback.key";
  spit(path, "old-secret");
  auto s = secret::proxy_init_at(path, denying_reads(true));
  ASSERT_FALSE(s);
  // The error keeps the code of the failed read, although the failed removal has a different one;
  // the removal appears only in the text.
  EXPECT_TRUE(s.error().is(std::errc::permission_denied));
  EXPECT_EQ(s.error().message(),
            path.string() +
                " cannot be read (Permission denied; it could not be removed either: remove refused); this "
                "account does not own the file and cannot repair it. Use \"Reset local proxy secret\" in the "
                "app or delete the file (as an administrator if needed), start the bridge again, then repair "
                "each agent");
  // The profile read reports it without trying to repair.
  auto p = secret::for_profile_at(path, denying_reads(true));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith(path.string() + " cannot be read (Permission denied); this account"));
  // slurp reads the disk directly, not through the denying operations, so it can show that neither
  // call changed the file.
  EXPECT_EQ(slurp(path), "old-secret");
}

TEST(LoopbackSecretFile, SecretThatCannotBeWrittenNamesTheFileAndTheCause) {
  TempDir dir;
  const auto path = dir / "bridge-loopback.key";
  pf::Ops ops = pf::real_ops();
  // Only creation fails. The read is real and finds no file, which is what leads the start to
  // mint.
  ops.create_new = [](const std::filesystem::path&, std::string_view) -> veltranquist_bridge::fsutil::IoResult<bool> {
    return std::unexpected(IoError(std::make_error_code(std::errc::no_space_on_device), "No space left on device"));
  };
  auto s = secret::proxy_init_at(path, ops);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(std::errc::no_space_on_device));
  // The cause keeps its error code, and the text gains the step and the path in front.
  EXPECT_EQ(s.error().message(), "create " + path.string() + ": No space left on device");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Two processes that find no file and mint at once must end up serving the
// secret that agents read from the file; the file's first writer wins.
TEST(LoopbackSecretFile, ConcurrentMintersAllServeTheSecretInTheFile) {
  // Whether the threads collide depends on scheduling, so the race is run 20 times, each in a
  // fresh directory where no secret exists yet.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto path = dir / "bridge-loopback.key";
    // The slots are made before the threads start and each thread writes only its own, so no lock
    // is needed; growing the vector while they run would break that.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        auto s = secret::proxy_init_at(path);
        // An error goes into the slot as text, so it shows up as a mismatch with the file in the
        // main thread.
        got[i] = s ? s->expose() : "error: " + s.error().message();
      });
    // The joins must come before the file and the slots are read, both for the data and for the
    // file to be final.
    for (auto& t : threads) t.join();
    const std::string file = slurp(path);
    for (const auto& g : got) EXPECT_EQ(g, file);
  }
}

// Tokens are derived from the secret, so replacing it ends the host and hook tokens alike without
// any list of those issued.
TEST(LoopbackSecretFile, ResetInvalidatesEveryTokenAndIsBlockedByAnUnremovableFile) {
  TempDir dir;
  const auto path = dir / "bridge-loopback.key";
  auto first = secret::proxy_init_at(path);
  ASSERT_TRUE(first);
  const auto plugin = *veltranquist_identifiers::PluginId::try_new("acme");
  const std::string host = scoped::host_token(*first, HostKind::ClaudeCode);
  const std::string hook = scoped::hook_token(*first, plugin);

  auto next = secret::reset_at(path);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->expose(), first->expose());
  EXPECT_EQ(slurp(path), next->expose());
  // The old tokens are checked against the new secret with the scopes they were made for, so the
  // secret is the only thing that can fail them.
  EXPECT_FALSE(scoped::verify(host, next->expose(), scoped::HostScope{HostKind::ClaudeCode}));
  EXPECT_FALSE(scoped::verify(hook, next->expose(), scoped::HookScope{plugin}));

  auto blocked = secret::reset_at(path, denying_reads(true));
  ASSERT_FALSE(blocked);
  // Here the code is that of the failed removal, whereas a proxy start reports that of the failed
  // read.
  EXPECT_TRUE(blocked.error().is(std::errc::operation_not_permitted));
  EXPECT_EQ(blocked.error().message(),
            "remove refused; delete " + path.string() + " as an administrator, then start the bridge again");
  // A blocked reset leaves the current secret in place, so tokens made from it stay usable.
  EXPECT_EQ(slurp(path), next->expose());
}

// A fingerprint is eight hex digits, or four bytes. Empty text gets a marker of its own in place
// of a digest.
TEST(Fingerprint, EmptyTextAndDigestPrefix) {
  EXPECT_EQ(secret::fingerprint(""), "<empty>");
  EXPECT_EQ(secret::fingerprint("test-secret-text"), "adc25ec9");
}

// The 43-character rows have the length of a real token: five words of eight and a tail of three,
// with differences at the first and the last character and in the length. The final row states its
// lengths because a string built from the bare literal would stop at the zero byte and make both
// sides "a".
TEST(ConstantTimeEq, Table) {
  struct Case {
    std::string a, b;
    bool eq;
  } cases[] = {{"", "", true},
               {"abc", "abc", true},
               {"abc", "abd", false},
               {"abc", "abcd", false},
               {"xbc", "abc", false},
               {"", "a", false},
               // Whole words, a word and a tail, a difference in each place.
               {"01234567", "01234567", true},
               {"01234567", "0123456x", false},
               {"NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", "NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", true},
               {"NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", "nJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", false},
               {"NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", "NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegF", false},
               {"NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE", "NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1Whzeg", false},
               {std::string("a\0b", 3), std::string("a\0c", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(secret::constant_time_eq(c.a, c.b), c.eq) << c.a << " / " << c.b;
  // Words, the overlapping last word and short tails: a difference in any place
  // of any length is seen.
  for (std::size_t len = 1; len <= 25; ++len) {
    const std::string a(len, 'k');
    EXPECT_TRUE(secret::constant_time_eq(a, a)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      std::string b = a;
      // Flipping the lowest bit turns 'k' into 'j', a difference of a single bit, which a
      // comparison that loses bits while combining words could miss.
      b[at] ^= 1;
      EXPECT_FALSE(secret::constant_time_eq(a, b)) << len << " " << at;
    }
  }
}

// Reference values from an independent HMAC-SHA-256 implementation.
TEST(ScopedToken, MatchesReferenceDerivation) {
  const LoopbackSecret s("test-secret-text");
  EXPECT_EQ(scoped::host_token(s, HostKind::ClaudeCode), "NJv7Xdv1BDkXA30ELfpdYZoGAhf8cTRgA7hC1WhzegE");
  EXPECT_EQ(scoped::host_token(s, HostKind::Codex), "gpRImAdPmx1FpdoK4KPfU13EcniSOnJAowAn_9KBGF8");
  EXPECT_EQ(scoped::host_token(s, HostKind::CodexCli), "y9xST939H4q8LBBC98KqBVWhptcJv_fHLnZ22GOOSK8");
  EXPECT_EQ(scoped::hook_token(s, *veltranquist_identifiers::PluginId::try_new("acme-plugin")),
            "uKLdmp2pLj57KwbkCIC4Tc1sLUza5FEeBBYHhqujys0");
  // A set drops duplicates, so its final size shows whether two hosts share a token.
  std::set<std::string> all;
  for (HostKind k : veltranquist_models::bridge::host::kAllHostKinds) {
    auto t = scoped::host_token(s, k);
    // An HMAC-SHA-256 value has 32 bytes, or 256 bits; at six bits per character that takes 43
    // characters without padding.
    EXPECT_EQ(t.size(), 43u);
    all.insert(t);
  }
  // The count is written out, so adding a host kind means changing it here.
  EXPECT_EQ(all.size(), 7u);
  // The same token and secret pass for Codex and fail for CodexCli: a token is bound to its host,
  // not just to the secret.
  EXPECT_TRUE(
      scoped::verify("gpRImAdPmx1FpdoK4KPfU13EcniSOnJAowAn_9KBGF8", s.expose(), scoped::HostScope{HostKind::Codex}));
  EXPECT_FALSE(
      scoped::verify("gpRImAdPmx1FpdoK4KPfU13EcniSOnJAowAn_9KBGF8", s.expose(), scoped::HostScope{HostKind::CodexCli}));
}

// Prefixes end at a segment boundary: "/v1/bridge" and what lies below it are Other, while
// "/v1/bridgex" is still Inference. "/mcp" and "/otel" count with or without a further segment,
// but a hook path needs something after its last slash.
TEST(ScopedToken, RouteClassesOfPaths) {
  namespace cred = veltranquist_bridge::proxy::credential;
  using Kind = cred::RouteClass::Kind;
  const std::pair<std::string_view, Kind> cases[] = {
      {"/v1/messages", Kind::Inference},
      {"/v1/", Kind::Inference},
      {"/v1/mcp", Kind::Inference},
      {"/v1/otel/x", Kind::Inference},
      {"/v1/bridgex", Kind::Inference},
      {"/v1/bridge", Kind::Other},
      {"/v1/bridge/plugins", Kind::Other},
      {"/v1", Kind::Other},
      {"/mcp", Kind::Mcp},
      {"/mcp/github", Kind::Mcp},
      {"/mcpx", Kind::Other},
      {"/otel", Kind::Otel},
      {"/otel/v1/traces", Kind::Otel},
      {"/api/public/hooks/x", Kind::Hook},
      {"/api/public/hooks", Kind::Other},
      {"/api/public/hooks/", Kind::Other},
      {"/", Kind::Other},
      {"", Kind::Other},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(cred::classify_path(path).kind, kind) << path;
}

// The hook URLs the writers put into the agents' files name the plugin the proxy
// then checks the hook token of, whatever the id holds.
TEST(ScopedToken, AHookUrlNamesItsPluginWhole) {
  namespace cred = veltranquist_bridge::proxy::credential;
  // Most of these ids hold characters with a meaning of their own in a URL. Left unescaped, "a&b"
  // would arrive as "a", and "c#d e" would lose what follows the "#".
  for (std::string id : {"acme", "a&b", "c#d e", "50%off", "x+y=z", "caf\xc3\xa9"}) {
    const std::string url =
        veltranquist_models::ApiPaths::public_hook("track", *veltranquist_identifiers::PluginId::try_new(id));
    const auto q = url.find('?');
    ASSERT_NE(q, std::string::npos) << url;
    // The path and the query are passed separately and without the question mark. Both are views
    // into url, which has to outlive the call.
    const auto route = cred::classify_route(std::string_view(url).substr(0, q), std::string_view(url).substr(q + 1));
    EXPECT_EQ(route.kind, cred::RouteClass::Kind::Hook) << url;
    ASSERT_TRUE(route.plugin) << url;
    EXPECT_EQ(route.plugin->as_str(), id) << url;
  }
  EXPECT_EQ(veltranquist_models::ApiPaths::public_hook("govern", *veltranquist_identifiers::PluginId::try_new("acme")),
            "/api/public/hooks/govern?plugin_id=acme");
  // A value that is not a valid escape is skipped like an invalid id.
  EXPECT_EQ(cred::hook_plugin_id("plugin_id=%zz&plugin_id=acme")->as_str(), "acme");
  // The only value is a broken escape, so there is no later parameter to fall back on and no
  // plugin is returned.
  EXPECT_FALSE(cred::hook_plugin_id("plugin_id=%"));
  // Only the name itself counts: a longer name is another parameter.
  EXPECT_EQ(cred::hook_plugin_id("plugin_idx=evil&plugin_id=acme")->as_str(), "acme");
  EXPECT_FALSE(cred::hook_plugin_id("plugin_id2=acme"));
}

// The host tokens are derived once per secret: a new secret must drop them.
TEST(ScopedToken, HostTokensFollowTheSecretTheCheckIsGiven) {
  namespace cred = veltranquist_bridge::proxy::credential;
  const cred::RouteClass inference = cred::classify_path("/v1/messages");
  const LoopbackSecret first("first-secret-text"), second("second-secret-text");
  const std::string old_token = scoped::host_token(first, HostKind::Codex);
  const std::string new_token = scoped::host_token(second, HostKind::OpenCode);
  // Reduces the outcome to the host it names. An empty result covers a refused token as well as a
  // credential that is not a host token.
  auto host_of = [&](const std::string& token, const LoopbackSecret& s) -> std::optional<HostKind> {
    auto outcome = cred::authenticate(token, s.expose(), inference);
    const auto* presented = std::get_if<cred::PresentedCredential>(&outcome);
    if (!presented) return std::nullopt;
    const auto* host = std::get_if<cred::HostToken>(presented);
    return host ? std::optional(host->host) : std::nullopt;
  };
  // The order of these calls matters: they switch between the two secrets so that tokens kept from
  // the previous call would be noticed. The last one returns to the first secret, whose tokens
  // must work again after the switch.
  EXPECT_EQ(host_of(old_token, first), HostKind::Codex);
  EXPECT_EQ(host_of(old_token, second), std::nullopt);
  EXPECT_EQ(host_of(new_token, second), HostKind::OpenCode);
  EXPECT_EQ(host_of(new_token, first), std::nullopt);
  EXPECT_EQ(host_of(old_token, first), HostKind::Codex);
}

TEST(LoopbackEndpoint, OriginMcpUrlAndRedactedText) {
  // This endpoint carries its secret, so bearer() below answers from it and no file is involved.
  const veltranquist_bridge::proxy::LoopbackEndpoint served{48217, LoopbackSecret("do-not-show")};
  EXPECT_EQ(served.origin(), "http://127.0.0.1:48217");
  EXPECT_EQ(served.mcp_url("github"), "http://127.0.0.1:48217/mcp/github");
  // The debug text tells whether a secret is present without showing it, so it can be told apart
  // from the None form below.
  EXPECT_EQ(served.debug(), "LoopbackEndpoint { port: 48217, secret: Some(<redacted>) }");
  EXPECT_EQ(*served.bearer(), "Bearer do-not-show");
  EXPECT_EQ((veltranquist_bridge::proxy::LoopbackEndpoint{1, std::nullopt}).debug(),
            "LoopbackEndpoint { port: 1, secret: None }");
}

}  // namespace
