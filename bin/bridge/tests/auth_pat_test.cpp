/*
 * Checks where the bridge takes its PAT from, when it counts a credential source as present, and
 * how the provider exchanges the PAT at the gateway. PatEnv gives a test its own home folder and
 * PAT variable, and with_file builds the matching config. The environment must be in place before
 * resolve_pat, has_credential_source or PatProvider::create is called, because they read it. The
 * provider tests use a canned transport, so nothing goes over the network.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <optional>
#include <string>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace vb = veltranquist_bridge;
namespace pat = veltranquist_bridge::auth::providers::pat;
namespace cfg = veltranquist_bridge::config;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;

namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// code under test reads it. Binary mode keeps the bytes as given.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Without a file the whole PAT section stays unset, as in a config that never mentions it.
cfg::Config with_file(std::optional<std::string> file) {
  cfg::Config c;
  if (file) c.pat = cfg::PatConfig{std::move(file)};
  return c;
}

// The PAT variable, HOME and the user's folders pointed into a fresh folder.
struct PatEnv {
  // Has to be declared before `home`, whose initializer reads dir.path(); members are built in
  // order of declaration.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv var;
  // nullopt means that the variable is not set, which is a different case from "": an empty
  // variable still hides the file.
  explicit PatEnv(std::optional<std::string> value = std::nullopt) : var(vb::brand::get().env("PAT"), value) {}
};

// Both fields empty means that no PAT is configured, which is not an error.
struct Outcome {
  std::optional<std::string> token;
  std::optional<std::string> error;
};

Outcome resolve(const cfg::Config& c) {
  auto r = pat::resolve_pat(c);
  if (!r) return {std::nullopt, r.error().message()};
  // The result has two layers: an error outside, and inside it an optional that is empty when no
  // source is set.
  if (!*r) return {};
  return {(*r)->expose(), std::nullopt};
}

}  // namespace

TEST(ResolvePat, Sources) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file_content;  // written to "pat.txt" in the home folder
    std::optional<std::string> setting;
    std::optional<std::string> token;
    std::optional<std::string> error;
  };
  // A variable that is set decides the outcome even when it is empty, so the valid file behind it
  // is not tried. Surrounding whitespace is trimmed from both sources, and a value with nothing
  // left is an error, not a missing PAT.
  const Case cases[] = {
      {"nothing configured", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"variable", "  vqb_pat_abc.def \n", std::nullopt, std::nullopt, "vqb_pat_abc.def", std::nullopt},
      {"variable wins over file", "from-env", "from-file", "~/pat.txt", "from-env", std::nullopt},
      {"empty variable hides a valid file", "", "from-file", "~/pat.txt", std::nullopt, "configured PAT is empty"},
      {"whitespace variable", " \t\n", std::nullopt, std::nullopt, std::nullopt, "configured PAT is empty"},
      {"file with trailing newline", std::nullopt, "tok-1\n", "~/pat.txt", "tok-1", std::nullopt},
      {"file of whitespace", std::nullopt, "\n  \n", "~/pat.txt", std::nullopt, "configured PAT is empty"},
      {"missing file", std::nullopt, std::nullopt, "~/absent.pat", std::nullopt,
       "read PAT ~/absent.pat: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row keeps one row's pat.txt from being found by the next.
    PatEnv env(c.env);
    if (c.file_content) write(env.dir / "pat.txt", *c.file_content);
    auto got = resolve(with_file(c.setting));
    EXPECT_EQ(got.token, c.token) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(ResolvePat, RelativeSettingIsReadFromTheWorkingFolder) {
  PatEnv env;
  write(env.dir / "rel.pat", "rel-token");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(env.dir.path());
  auto got = resolve(with_file("rel.pat"));
  // The working folder belongs to the whole process, so it is put back before the check and before
  // the temporary folder goes away.
  std::filesystem::current_path(old);
  EXPECT_EQ(got.token, "rel-token");
}

TEST(ResolvePat, InvalidUtf8IsAReadErrorOfKindInvalidData) {
  PatEnv env;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  write(env.dir / "bad.pat", "tok\xff\xfe");
  auto r = pat::resolve_pat(with_file("~/bad.pat"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::illegal_byte_sequence));
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(r.error().message().rfind("read PAT ~/bad.pat: ", 0), 0u) << r.error().message();
}

TEST(ResolvePat, VariableThatIsNotUtf8FailsWithoutNamingItsValue) {
  // 0xc3 opens a two-byte sequence that is cut off here, so the value is not UTF-8.
  PatEnv env("sec\xc3");
  auto r = pat::resolve_pat(with_file(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::illegal_byte_sequence));
  // The value may be a secret, so no part of it may show up in the message.
  EXPECT_EQ(r.error().message().find("sec"), std::string::npos);
}

TEST(HasCredentialSource, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> setting;
    std::optional<bool> session_enabled;
    bool expected;
  };
  // This check is looser than resolve_pat: a variable of two spaces counts as a source here,
  // although resolving it fails as empty. A file counts only if it exists.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
      {"variable", "tok", std::nullopt, std::nullopt, true},
      {"variable of spaces counts untrimmed", "  ", std::nullopt, std::nullopt, true},
      {"empty variable", "", std::nullopt, std::nullopt, false},
      {"existing file via ~/", std::nullopt, "~/pat.txt", std::nullopt, true},
      {"missing file", std::nullopt, "~/absent", std::nullopt, false},
      {"session enabled", std::nullopt, std::nullopt, true, true},
      {"session disabled", std::nullopt, std::nullopt, false, false},
      {"session without enabled", "", "~/absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    PatEnv env(c.env);
    write(env.dir / "pat.txt", "t");
    auto config = with_file(c.setting);
    // A nullopt in session_enabled normally means no session section at all. The row picked out by
    // its name needs the section present with `enabled` unset, so renaming that row changes what
    // it tests.
    if (c.session_enabled || std::string_view(c.name) == "session without enabled") {
      config.session = cfg::SessionConfig{std::nullopt, c.session_enabled};
    }
    EXPECT_EQ(vb::auth::has_credential_source(config), c.expected) << c.name;
  }
}

namespace {

// Gives the same answer to each request and records the URLs, so a test can also show that no
// request was made.
class CannedTransport : public vb::gateway::auth::TokenTransport {
 public:
  explicit CannedTransport(std::expected<std::string, vb::gateway::auth::TransportFailure> a) : answer(std::move(a)) {}
  std::expected<std::string, vb::gateway::auth::TransportFailure> post(
      const vb::gateway::auth::TokenRequest& r) override {
    urls.push_back(r.url);
    return answer;
  }
  std::expected<std::string, vb::gateway::auth::TransportFailure> answer;
  std::vector<std::string> urls;
};

}  // namespace

TEST(PatProvider, AnswersFromTheTokenResolvedWhenBuilt) {
  using K = pat::PatAuthError::Kind;
  const veltranquist_identifiers::SessionId sid("sess_x");
  {
    PatEnv env;
    auto p = pat::PatProvider::create(with_file(std::nullopt));
    CannedTransport t(std::string(R"({"token":"b","ttl":1})"));
    auto r = p.authenticate(sid, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::NotConfigured);
    EXPECT_TRUE(t.urls.empty());
  }
  {
    // create does not report the bad PAT itself; the error is kept and comes back from
    // authenticate, again without a request.
    PatEnv env(" ");
    auto p = pat::PatProvider::create(with_file(std::nullopt));
    CannedTransport t(std::string(R"({"token":"b","ttl":1})"));
    auto r = p.authenticate(sid, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Custom);
    EXPECT_EQ(r.error().message(), "pat: configured PAT is empty");
    EXPECT_TRUE(t.urls.empty());
  }
  {
    PatEnv env;
    write(env.dir / "pat.txt", "tok\n");
    cfg::Config c = with_file("~/pat.txt");
    c.gateway_url = veltranquist_identifiers::ValidatedUrl::try_new("https://gw.example/").value();
    auto p = pat::PatProvider::create(c);
    // With the file gone, authenticate can succeed only from the token that create has already
    // read.
    std::filesystem::remove(env.dir / "pat.txt");
    CannedTransport t(std::string(R"({"token":"b","ttl":7})"));
    auto r = p.authenticate(sid, t);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->ttl, 7u);
    // The base URL ends in a slash, yet the joined address has just one before "v1".
    EXPECT_EQ(t.urls, std::vector<std::string>{"https://gw.example/v1/auth/bridge/pat"});

    CannedTransport down(std::unexpected(vb::gateway::auth::TransportFailure::no_response(
        vb::gateway::http::HttpError(vb::gateway::http::HttpError::Kind::Request, ""))));
    // The same provider is used again, so the failure comes from the transport and not from the
    // PAT.
    auto failed = p.authenticate(sid, down);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, K::Gateway);
    EXPECT_EQ(failed.error().message(), "pat: gateway PAT request failed: error sending request");
  }
}
