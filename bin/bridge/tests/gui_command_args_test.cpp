// The argument records of page requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

namespace vb = veltranquist_bridge;
namespace args = vb::gui::command::args;
using ::testing::HasSubstr;
using vb::testing::IsOk;
using veltranquist_models::HostKind;

namespace {

// The text is parsed before the reader sees it, and boost::json::parse throws on malformed JSON.
// Every text passed here must therefore be valid JSON, even where the record it describes is
// wrong.
template <class T>
std::expected<T, vb::wire::ipc::BridgeError> read(std::string_view text) {
  return args::read<T>(boost::json::parse(text));
}

TEST(GuiCommandArgs, HostIds) {
  // The unknown key "extra" does not make the read fail.
  auto ok = read<args::HostIdArgs>(R"({"hostId": "codex-cli", "extra": 1})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->host_id, HostKind::CodexCli);
  EXPECT_FALSE(read<args::HostIdArgs>(R"({"hostId": "Codex"})")) << "host kinds are lower-case texts";

  // The record is an object but lacks its one field. The error names the key as the page writes
  // it, `hostId`, not the member host_id.
  const auto missing = args::host_id_args(boost::json::parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().scope, vb::wire::ipc::ErrorScope::Internal);
  EXPECT_EQ(missing.error().code, vb::wire::ipc::ErrorCode::InvalidArgs);
  EXPECT_THAT(missing.error().message, HasSubstr("missing field `hostId`"));

  // A JSON string is no record at all, so the message names the record type instead of a missing
  // field. The null below is treated the same way, not as an empty object.
  const auto not_object = args::host_id_args(boost::json::parse(R"("codex")"));
  ASSERT_FALSE(not_object);
  EXPECT_THAT(not_object.error().message, HasSubstr("struct HostIdArgs"));
  EXPECT_THAT(read<args::HostIdArgs>("null").error().message, HasSubstr("struct HostIdArgs"))
      << "a request without args fails for every command that needs a record";

  // The host id is valid here, so the failure can come only from the second field, which has no
  // default.
  auto enabled = read<args::HostEnabledArgs>(R"({"hostId": "hermes"})");
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message, HasSubstr("missing field `enabled`"));
}

TEST(GuiCommandArgs, ArrayForm) {
  // An array fills the fields by position: element 0 is host_id, element 1 is path. With both
  // fields required, one element is too few and three are too many.
  auto install = read<args::HostInstallArgs>(R"(["claude-code", "/tmp/profile.mobileconfig"])");
  ASSERT_THAT(install, IsOk());
  EXPECT_EQ(install->host_id, HostKind::ClaudeCode);
  EXPECT_EQ(install->path, "/tmp/profile.mobileconfig");
  EXPECT_THAT(read<args::HostInstallArgs>(R"(["claude-code"])").error().message, HasSubstr("invalid length"));
  EXPECT_FALSE(read<args::HostInstallArgs>(R"(["claude-code", "/p", "more"])"));

  // One element is enough for this record: it fills gateway, and keep_signed_in falls back to
  // false.
  auto session = read<args::SessionLoginArgs>(R"(["https://gw.example"])");
  ASSERT_THAT(session, IsOk());
  EXPECT_EQ(session->gateway, "https://gw.example");
  EXPECT_FALSE(session->keep_signed_in);
}

TEST(GuiCommandArgs, AbsentNullAndEmpty) {
  // For an optional field, null reads as no value. The plain bool keep_signed_in takes a default
  // when its key is missing but refuses null.
  auto session = read<args::SessionLoginArgs>(R"({"gateway": null})");
  ASSERT_THAT(session, IsOk());
  EXPECT_FALSE(session->gateway);
  EXPECT_FALSE(session->keep_signed_in);
  EXPECT_FALSE(read<args::SessionLoginArgs>(R"({"keep_signed_in": null})")) << "only its absence defaults";

  auto empty = read<args::HostModelFilterArgs>(R"({"hostId": "codex", "protocols": []})");
  auto none = read<args::HostModelFilterArgs>(R"({"hostId": "codex"})");
  ASSERT_THAT(empty, IsOk());
  ASSERT_THAT(none, IsOk());
  ASSERT_TRUE(empty->protocols);
  EXPECT_TRUE(empty->protocols->empty());
  EXPECT_FALSE(none->protocols) << "an empty list differs from no list";

  // The limit is unsigned, so -1 is refused instead of wrapping to a huge number.
  EXPECT_FALSE(read<args::RecentArgs>(R"({"limit": -1})"));
  EXPECT_EQ(read<args::RecentArgs>(R"({"limit": 7})")->limit, 7u);
  EXPECT_FALSE(read<args::RecentArgs>("{}")->limit);
  EXPECT_FALSE(read<args::CancelArgs>("{}")->scope);
  EXPECT_FALSE(read<args::McpProbeArgs>(R"({"serverId": null})")->server_id);
}

TEST(GuiCommandArgs, SecretsAndKeys) {
  // The token is required and the gateway is optional, so the record that carries only a gateway
  // fails.
  auto login = read<args::LoginArgs>(R"({"token": "vqp_x", "gateway": "https://gw.example"})");
  ASSERT_THAT(login, IsOk());
  EXPECT_EQ(login->token, "vqp_x");
  EXPECT_FALSE(read<args::LoginArgs>(R"({"gateway": "https://gw.example"})"));

  auto key =
      args::personal_key_args(boost::json::parse(R"({"credential": "openai", "apiKey": "sk-1", "label": "me"})"));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->credential.as_str(), "openai");
  EXPECT_EQ(key->api_key, "sk-1");
  EXPECT_EQ(key->label, "me");
  // One record serves both setting and removing a key, so a missing apiKey is fine for the reader.
  // The command table makes the check that personalKeys.set needs one.
  auto remove = args::personal_key_args(boost::json::parse(R"({"credential": "openai"})"));
  ASSERT_THAT(remove, IsOk());
  EXPECT_FALSE(remove->api_key);
  EXPECT_FALSE(args::personal_key_args(boost::json::parse(R"({"apiKey": "sk-1"})")));

  // The reader does not trim: both spaces survive. Nor does it convert types, so the number 5
  // below is refused as a url.
  EXPECT_EQ(read<args::GatewaySetArgs>(R"({"url": " x "})")->url, " x ");
  EXPECT_EQ(read<args::CoworkSessionArgs>(R"({"path": "/a"})")->path, "/a");
  EXPECT_EQ(read<args::OpenExternalUrlArgs>(R"({"url": "https://a"})")->url, "https://a");
  EXPECT_FALSE(read<args::OpenExternalUrlArgs>(R"({"url": 5})"));
}

}  // namespace
