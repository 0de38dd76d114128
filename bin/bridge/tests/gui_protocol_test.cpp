// The page bus: request reading, replies and pushes as scripts, the page
// mount that drops replies to a reloaded page, and the error push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/ipc_runtime.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace ipc = vb::wire::ipc;
namespace emit = vb::gui::emit;
using ipc::BridgeError;
using ipc::ErrorCode;
using ipc::ErrorScope;
using ipc::IpcReplyPayload;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;

namespace {

constexpr std::string_view kReplyPrefix = "window.__bridge && window.__bridge.reply && window.__bridge.reply(";
constexpr std::string_view kEmitPrefix = "window.__bridge && window.__bridge.emit && window.__bridge.emit(";

struct Reply {
  std::uint64_t mount = 0;
  std::uint64_t id = 0;
  json::value payload;
};

// The three arguments of a reply script.
Reply parse_reply(const std::string& script) {
  EXPECT_THAT(script, StartsWith(kReplyPrefix));
  EXPECT_TRUE(script.ends_with(");"));
  const auto args = script.substr(kReplyPrefix.size(), script.size() - kReplyPrefix.size() - 2);
  const auto first = args.find(", ");
  const auto second = args.find(", ", first + 2);
  return {std::stoull(args.substr(0, first)), std::stoull(args.substr(first + 2, second - first - 2)),
          json::parse(args.substr(second + 2))};
}

struct Push {
  std::string channel;
  json::value payload;
};

Push parse_push(const std::string& script) {
  EXPECT_THAT(script, StartsWith(kEmitPrefix));
  const auto args = script.substr(kEmitPrefix.size(), script.size() - kEmitPrefix.size() - 2);
  // The channel is a JSON string without ", " inside in these tests.
  const auto comma = args.find(", ");
  return {std::string(json::parse(args.substr(0, comma)).as_string()), json::parse(args.substr(comma + 2))};
}

TEST(GuiIpcRequest, ObjectAndArrayForms) {
  auto object = ipc::read_request(R"({"id": 4, "mount": 9, "cmd": "sync", "args": {"a": 1}, "extra": true})");
  ASSERT_THAT(object, vb::testing::IsOk());
  EXPECT_EQ(object->id, 4u);
  EXPECT_EQ(object->mount, 9u);
  EXPECT_EQ(object->cmd, "sync");
  EXPECT_EQ(object->args, json::parse(R"({"a": 1})"));

  auto array = ipc::read_request(R"([3, 77, "sync"])");
  ASSERT_THAT(array, vb::testing::IsOk());
  EXPECT_EQ(array->id, 3u);
  EXPECT_EQ(array->mount, 77u);
  EXPECT_EQ(array->cmd, "sync");
  EXPECT_TRUE(array->args.is_null());

  EXPECT_FALSE(ipc::read_request(R"({"id": -1, "mount": 9, "cmd": "sync"})"));
  EXPECT_FALSE(ipc::read_request(R"({"id": 1, "cmd": "sync"})"));

  const auto head = ipc::IpcEnvelopeHead::of(R"({"id": 5, "cmd": 7})");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->id, 5u);
  EXPECT_FALSE(head->mount);
  EXPECT_FALSE(ipc::IpcEnvelopeHead::of("not json"));
}

TEST(GuiIpcScripts, ExactTextAndEscaping) {
  EXPECT_EQ(ipc::reply_script(7, 2, IpcReplyPayload::success(json::object())),
            std::string(kReplyPrefix) + R"(7, 2, {"ok":true,"value":{}});)");
  const auto failure = ipc::reply_script(
      1, 3, IpcReplyPayload::failure(BridgeError(ErrorScope::Host, ErrorCode::NotFound, "say \"hi\"\nthen go")));
  EXPECT_EQ(failure,
            std::string(kReplyPrefix) +
                R"(1, 3, {"ok":false,"error":{"scope":"host","code":"not_found","message":"say \"hi\"\nthen go"}});)");
  const auto reply = parse_reply(failure);
  EXPECT_EQ(reply.payload.at("error").at("message").as_string(), "say \"hi\"\nthen go")
      << "the quote and the line break reach the page intact";

  EXPECT_EQ(ipc::emit_script("state.changed", json::value(nullptr)),
            std::string(kEmitPrefix) + R"("state.changed", null);)");
  EXPECT_EQ(ipc::emit_script("we\"ird", json::parse(R"({"a":[1,"x"]})")),
            std::string(kEmitPrefix) + R"("we\"ird", {"a":[1,"x"]});)");
}

TEST(GuiIpcErrors, ConstructorsAndJson) {
  EXPECT_EQ(BridgeError::invalid_args("x"), BridgeError(ErrorScope::Internal, ErrorCode::InvalidArgs, "x"));
  EXPECT_EQ(BridgeError::internal("x"), BridgeError(ErrorScope::Internal, ErrorCode::Internal, "x"));
  EXPECT_EQ(BridgeError::not_found("x"), BridgeError(ErrorScope::Internal, ErrorCode::NotFound, "x"));
  struct Failure {
    std::string message() const { return "disk full"; }
  };
  EXPECT_EQ(BridgeError::from_error_in(ErrorScope::Proxy, ErrorCode::Timeout, "write", Failure{}).message,
            "write: disk full");
  EXPECT_EQ(veltranquist_json::to_string(BridgeError(ErrorScope::Marketplace, ErrorCode::ElevationRequired, "m")),
            R"({"scope":"marketplace","code":"elevation_required","message":"m"})")
      << "no detail key when there is none";
}

TEST(GuiIpcInbound, ACommandAnsweredAtOnceRepliesToItsRequest) {
  AppFixture f;
  f.open_window();
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 1, "mount": 8, "cmd": "Sync", "args": {}})");
  ASSERT_EQ(f.scripts().size(), 1u);
  const auto reply = parse_reply(f.scripts()[0]);
  EXPECT_EQ(reply.mount, 8u);
  EXPECT_EQ(reply.id, 1u);
  EXPECT_EQ(
      reply.payload,
      json::parse(R"({"ok":false,"error":{"scope":"internal","code":"not_found","message":"unknown command: Sync"}})"));
  EXPECT_EQ(f.app->page_mount(), 8u);

  // A deferred command sends nothing now and carries the target in its event.
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 2, "mount": 8, "cmd": "sync", "args": {}})");
  EXPECT_EQ(f.scripts().size(), 1u);
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_NE(posted[0].as<UiEvent::SyncRequested>(), nullptr);
  EXPECT_EQ(posted[0].as<UiEvent::SyncRequested>()->reply_to, (ipc::ReplyTarget{8, 2}));
}

TEST(GuiIpcInbound, ABadRequestWithAReadableIdIsAnswered) {
  AppFixture f;
  f.open_window();
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 5, "mount": 9, "cmd": 7})");
  ASSERT_EQ(f.scripts().size(), 1u);
  const auto reply = parse_reply(f.scripts()[0]);
  EXPECT_EQ(reply.mount, 9u);
  EXPECT_EQ(reply.id, 5u);
  EXPECT_EQ(reply.payload.at("ok"), false);
  EXPECT_EQ(reply.payload.at("error").at("scope"), "internal");
  EXPECT_EQ(reply.payload.at("error").at("code"), "invalid_format");
  const auto message = std::string(reply.payload.at("error").at("message").as_string());
  EXPECT_THAT(message, StartsWith("ipc: bad request: "));
  const auto lines = f.activity();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().line, message);
  EXPECT_EQ(lines.back().level, vb::activity::LogLevel::Error);
  EXPECT_EQ(f.app->page_mount(), 9u);

  // Without a mount the reply goes to the page already known.
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 6})");
  ASSERT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(parse_reply(f.scripts()[1]).mount, 9u);
}

TEST(GuiIpcInbound, TextThatIsNotJsonOnlyLogs) {
  AppFixture f;
  f.open_window();
  const auto before = f.activity().size();
  vb::gui::ipc_runtime::handle_inbound(*f.app, "this is not json");
  EXPECT_TRUE(f.scripts().empty());
  ASSERT_EQ(f.activity().size(), before + 1);
  EXPECT_THAT(f.activity().back().line, StartsWith("ipc: bad request: "));
  // Nor is a head without an id answered.
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"mount": 3})");
  EXPECT_TRUE(f.scripts().empty());
}

TEST(GuiIpcInbound, AHeadWithoutMountBeforeAnyRequestRepliesToMountZero) {
  AppFixture f;
  f.open_window();
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 4, "cmd": "sync"})");
  ASSERT_EQ(f.scripts().size(), 1u);
  EXPECT_EQ(parse_reply(f.scripts()[0]).mount, 0u);
}

TEST(GuiIpcMount, RepliesToAReloadedPageAreDropped) {
  AppFixture f;
  f.open_window();
  vb::obs::capture::Capture capture;
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 1, "mount": 7, "cmd": "quit", "args": {}})");
  ASSERT_EQ(f.scripts().size(), 1u);
  f.app->last_delivered_state() = json::parse(R"({"seen": true})");

  // The reloaded page's first request switches the mount and forgets the state sent.
  vb::gui::ipc_runtime::handle_inbound(*f.app, R"({"id": 1, "mount": 8, "cmd": "quit", "args": {}})");
  EXPECT_EQ(f.app->page_mount(), 8u);
  EXPECT_FALSE(f.app->last_delivered_state());
  ASSERT_EQ(f.scripts().size(), 2u);

  emit::send_reply(*f.app, 7, 4, IpcReplyPayload::success(json::object()));
  EXPECT_EQ(f.scripts().size(), 2u);
  const auto dropped = capture.with_message("reply dropped: webview mount replaced");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, vb::obs::Level::Debug);
  EXPECT_EQ(dropped[0].field("mount"), "7");
  EXPECT_EQ(dropped[0].field("id"), "4");

  emit::send_reply(*f.app, 8, 5, IpcReplyPayload::success(json::object()));
  ASSERT_EQ(f.scripts().size(), 3u);
  EXPECT_EQ(parse_reply(f.scripts()[2]).id, 5u);

  // The same mount again changes nothing.
  f.app->last_delivered_state() = json::parse(R"({"seen": true})");
  vb::gui::ipc_runtime::note_page_mount(*f.app, 8);
  EXPECT_TRUE(f.app->last_delivered_state());
}

TEST(GuiEmit, WithoutAWindowNothingIsDelivered) {
  AppFixture f;
  EXPECT_FALSE(emit::deliver_script(*f.app, "1"));
  EXPECT_FALSE(emit::emit_value(*f.app, "log", json::object()));
  emit::send_reply(*f.app, 1, 1, IpcReplyPayload::success(json::object()));
  EXPECT_TRUE(f.loop.fake_windows.webviews.empty());
}

TEST(GuiEmit, ARefusedScriptIsLogged) {
  AppFixture f;
  auto& webview = f.open_window();
  webview.fail_evaluate = "page gone";
  EXPECT_FALSE(emit::emit_value(*f.app, "log", json::object()));
  EXPECT_EQ(f.activity_lines().back(), "webview delivery failed: page gone");
}

TEST(GuiEmit, AFailedDeliveryIsLoggedOnceAndDoesNotFeedItself) {
  AppFixture f;
  auto& webview = f.open_window();
  vb::gui::push_activity_to_page(f.context->activity(), f.app->events());
  f.posted();
  webview.fail_evaluate = "no page is connected to the settings window";
  const auto failures = [&f] {
    std::size_t n = 0;
    for (const auto& line : f.activity_lines()) n += line.starts_with("webview delivery failed: ");
    return n;
  };
  EXPECT_FALSE(emit::emit_value(*f.app, "state.changed", json::object()));
  // The failure line goes to the page too; dispatching what it posts, as the
  // loop would, ends after one round instead of logging forever.
  for (int round = 0; round < 5; ++round) {
    for (auto& event : f.posted()) f.dispatch(std::move(event));
  }
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(f.posted().empty());

  // Once a delivery goes through, the next outage is reported again.
  webview.fail_evaluate.reset();
  EXPECT_TRUE(emit::emit_value(*f.app, "state.changed", json::object()));
  webview.fail_evaluate = "page gone";
  EXPECT_FALSE(emit::emit_value(*f.app, "state.changed", json::object()));
  EXPECT_EQ(failures(), 2u);
}

TEST(GuiEmit, AFailureAnsweredToATargetIsPushedFirst) {
  AppFixture f;
  f.open_window();
  const BridgeError error(ErrorScope::Gateway, ErrorCode::Unreachable, "gateway down");
  emit::send_result(*f.app, ipc::ReplyTarget{0, 3}, std::unexpected(error));
  ASSERT_EQ(f.scripts().size(), 2u);
  const auto push = parse_push(f.scripts()[0]);
  EXPECT_EQ(push.channel, "error");
  EXPECT_EQ(push.payload, json::parse(R"({"scope":"gateway","code":"unreachable","message":"gateway down"})"));
  const auto reply = parse_reply(f.scripts()[1]);
  EXPECT_EQ(reply.id, 3u);
  EXPECT_EQ(reply.payload.at("ok"), false);

  // Without a target: a success is dropped, a failure only pushed.
  emit::send_result(*f.app, std::nullopt, json::value(1));
  EXPECT_EQ(f.scripts().size(), 2u);
  emit::send_unit_result(*f.app, std::nullopt, std::unexpected(error));
  ASSERT_EQ(f.scripts().size(), 3u);
  EXPECT_EQ(parse_push(f.scripts()[2]).channel, "error");

  emit::send_unit_result(*f.app, ipc::ReplyTarget{0, 4}, {});
  ASSERT_EQ(f.scripts().size(), 4u);
  EXPECT_EQ(parse_reply(f.scripts()[3]).payload, json::parse(R"({"ok":true,"value":{}})"));

  emit::send_json_result(*f.app, ipc::ReplyTarget{0, 5},
                         std::expected<vb::gui::InstalledUpdate, BridgeError>(vb::gui::InstalledUpdate{"2.0", "/a"}));
  ASSERT_EQ(f.scripts().size(), 5u);
  EXPECT_EQ(parse_reply(f.scripts()[4]).payload, json::parse(R"({"ok":true,"value":{"version":"2.0","path":"/a"}})"));
}

TEST(GuiEmit, McpAuthenticationResults) {
  AppFixture f;
  f.open_window();
  vb::proxy::mcp_probe::McpServerAuth server;
  server.id = "docs";
  server.url = "https://mcp.example/docs";
  server.state = vb::verdict::McpAuthState::NotRegistered;
  f.app->state()->apply_mcp_auth({server});
  f.app->state()->set_mcp_desktop_unlisted({"docs"});
  emit::emit_mcp_auth(*f.app);
  ASSERT_EQ(f.scripts().size(), 1u);
  const auto push = parse_push(f.scripts()[0]);
  EXPECT_EQ(push.channel, "mcp.changed");
  ASSERT_TRUE(push.payload.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : push.payload.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("servers", "probing", "tone"));
  EXPECT_EQ(push.payload.at("probing"), false);
  EXPECT_EQ(push.payload.at("tone"), "err");
  const auto& row = push.payload.at("servers").at(0);
  EXPECT_EQ(row.at("needs_sign_in"), true);
  EXPECT_EQ(row.at("desktop_tools_unlisted"), true);
}

}  // namespace
