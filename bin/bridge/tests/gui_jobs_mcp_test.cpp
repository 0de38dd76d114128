// The desktop's side of the MCP authentication probe: the in-flight guard,
// an unknown server, and stored results with their notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace mcp = vb::gui::handlers::mcp_auth_probe;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;
using vb::gui_test::replies_to;
using vb::gui_test::UiEvent;
using vb::verdict::McpAuthState;

namespace {

using Finished = UiEvent::McpAuthProbeFinished;

// The results go straight to the finishing handler, so the URL is only a label and nothing has to
// listen there.
vb::proxy::mcp_probe::McpServerAuth server(std::string id, McpAuthState state) {
  vb::proxy::mcp_probe::McpServerAuth s;
  s.id = std::move(id);
  s.url = "http://127.0.0.1:1/mcp/" + s.id;
  s.state = state;
  return s;
}

// Counts notifications whatever their title, which is enough here as the tests expect no other
// kind.
std::size_t notices(AppFixture& f) {
  std::size_t n = 0;
  for (const auto& c : f.desktop->calls()) n += c.what == "notify";
  return n;
}

TEST(GuiJobsMcpProbe, ASecondRequestWhileOneRunsIsAnsweredAtOnce) {
  AppFixture f;
  f.open_window();
  // Takes the in-flight mark by hand, as a running probe would. The request below then finds it
  // taken and must neither start a second probe nor push a change.
  ASSERT_TRUE(f.app->state()->mark_mcp_auth_probing());
  mcp::on_mcp_auth_probe_requested(*f.app,
                                   UiEvent::McpAuthProbeRequested{std::nullopt, vb::wire::ipc::ReplyTarget{1, 1}});
  EXPECT_EQ(replies_to(f.scripts(), 1).at(0).at("value"), json::parse(R"({"inFlight":true})"));
  EXPECT_TRUE(pushes(f.scripts(), "mcp.changed").empty());
}

TEST(GuiJobsMcpProbe, AnUnknownServerEndsTheProbeWithNotFound) {
  AppFixture f;
  f.open_window();
  ASSERT_TRUE(f.app->state()->mark_mcp_auth_probing());
  // An empty One is how a probe for a single server reports that the id matched none.
  mcp::on_mcp_auth_probe_finished(*f.app, Finished{Finished::One{std::nullopt}, vb::wire::ipc::ReplyTarget{1, 2}});
  const auto answer = replies_to(f.scripts(), 2).at(0);
  EXPECT_EQ(answer.at("error").at("code"), "not_found");
  EXPECT_EQ(answer.at("error").at("message"), "no managed MCP server with that id");
  // The mark must be released on this path as well; left set, later requests would be answered
  // with inFlight for good.
  EXPECT_FALSE(f.app->state()->snapshot().mcp_probe_in_flight);
  EXPECT_EQ(pushes(f.scripts(), "mcp.changed").back().at("probing"), false);
}

TEST(GuiJobsMcpProbe, ResultsAreStoredAndTheNoticeShowsOnceUntilCleared) {
  AppFixture f;
  f.open_window();
  // Takes the mark anew for each round, because finishing releases it. ASSERT_TRUE leaves only
  // this lambda, not the test, and needs it to return nothing.
  const auto all = [&](std::vector<vb::proxy::mcp_probe::McpServerAuth> results) {
    ASSERT_TRUE(f.app->state()->mark_mcp_auth_probing());
    mcp::on_mcp_auth_probe_finished(*f.app,
                                    Finished{Finished::All{std::move(results)}, vb::wire::ipc::ReplyTarget{1, 3}});
  };
  all({server("docs", McpAuthState::GatewayUnauthorized), server("wiki", McpAuthState::NotRegistered)});
  EXPECT_EQ(replies_to(f.scripts(), 3).back().at("value"), json::object());
  EXPECT_EQ(f.app->state()->snapshot().mcp_auth.size(), 2u);
  ASSERT_EQ(notices(f), 1u);
  // Both states count as affected, and the servers are named in the order of the results.
  EXPECT_EQ(f.desktop->calls().back().second, "Affected servers: docs, wiki");
  // The new list replaces the stored one, so the page is sent one server, not three. The trouble
  // has not cleared in between, so no second notice follows.
  all({server("docs", McpAuthState::GatewayUnauthorized)});
  EXPECT_EQ(notices(f), 1u);
  EXPECT_EQ(pushes(f.scripts(), "state.changed").back().at("mcp_auth").as_array().size(), 1u);
}

}  // namespace
