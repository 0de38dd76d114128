// The desktop's event queue and the event names that label log events.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge_testing/gui/fake_platform.hpp>

namespace vb = veltranquist_bridge;
using vb::gui::EventQueue;
using vb::gui::UiEvent;
using vb::gui::UiEventProxy;
using veltranquist_models::HostKind;

namespace {

// The expected texts are the exact type names, as these names label log events. The samples
// include cases with and without fields.
TEST(GuiEvents, KindsNameTheVariantInDeclarationOrder) {
  EXPECT_EQ(UiEvent(UiEvent::OpenSettings{}).kind(), "OpenSettings");
  EXPECT_EQ(UiEvent(UiEvent::Quit{}).kind(), "Quit");
  EXPECT_EQ(UiEvent(UiEvent::StateRefreshed{}).kind(), "StateRefreshed");
  EXPECT_EQ(UiEvent(UiEvent::AgentEnrol{HostKind::Codex, std::nullopt}).kind(), "AgentEnrol");
  EXPECT_EQ(UiEvent(UiEvent::CancelInFlight{}).kind(), "CancelInFlight");
  // A per-agent event is posted wrapped in `Host`.
  const UiEvent host = vb::gui::hosts::HostUiEvent::ProxyProbeRequested{std::nullopt};
  EXPECT_EQ(host.kind(), "Host");
  ASSERT_NE(host.as<UiEvent::Host>(), nullptr);
  EXPECT_EQ(host.as<UiEvent::Host>()->event.kind(), "ProxyProbeRequested");
  EXPECT_EQ(vb::gui::hosts::HostUiEvent(vb::gui::hosts::HostUiEvent::PersonalKeyFinished{}).kind(),
            "PersonalKeyFinished");
}

TEST(GuiEvents, AMovedEventKeepsTheCaseAndItsSourceStaysAnEventOfItsOwn) {
  // Too long for the usual small-string buffer, so the move has to hand over heap memory. A buffer
  // still shared with the source would show in the comparisons below.
  const std::string reason = "the gateway refused the credential: long enough to live on the heap";
  UiEvent source = UiEvent::CredentialRejected{reason};
  UiEvent moved(std::move(source));
  ASSERT_NE(moved.as<UiEvent::CredentialRejected>(), nullptr);
  EXPECT_EQ(moved.as<UiEvent::CredentialRejected>()->reason, reason);
  EXPECT_NE(std::addressof(moved.value), std::addressof(source.value));
  // Giving the moved-from event a new case leaves the other one as it was.
  source = UiEvent(UiEvent::Quit{});
  EXPECT_EQ(source.kind(), "Quit");
  ASSERT_NE(moved.as<UiEvent::CredentialRejected>(), nullptr);
  EXPECT_EQ(moved.as<UiEvent::CredentialRejected>()->reason, reason);
  moved = std::move(source);
  EXPECT_EQ(moved.kind(), "Quit");
  // A move takes the contents but leaves the source in its case, so the source still names itself
  // Quit.
  EXPECT_EQ(source.kind(), "Quit");
}

TEST(GuiEvents, InstalledUpdateIsWrittenWithItsTwoKeys) {
  // The written text is compared, not a parsed value, so the key order and the absence of spaces
  // are fixed too.
  EXPECT_EQ(veltranquist_json::to_string(vb::gui::InstalledUpdate{"2.1.0", "/Applications/Q.app"}),
            R"({"version":"2.1.0","path":"/Applications/Q.app"})");
}

TEST(GuiEventQueue, EveryThreadsEventsArriveInTheirOrderAndEachWakesTheLoop) {
  auto queue = std::make_shared<EventQueue>();
  auto waker = std::make_shared<vb::gui::platform::testing::FakeWaker>();
  // Each thread below captures its own copy of the proxy. The copies work on one queue and one
  // waker because both are held by shared pointers.
  const UiEventProxy proxy(queue, waker);
  constexpr int kThreads = 6;
  constexpr int kEach = 400;

  std::vector<UiEvent> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([proxy, t] {
      for (int i = 0; i < kEach; ++i) {
        // The event carries its origin: the thread number as the version and the running number as
        // the percentage. The percentage has eight bits, so the number wraps, and 300 arrives as
        // 44.
        proxy.send_event(UiEvent::UpdateProgress{std::to_string(t), static_cast<std::uint8_t>(i % 256)});
      }
    });
  }
  // The main thread takes batches while the others post.
  while (taken.size() < static_cast<std::size_t>(kThreads * kEach)) {
    for (auto& e : queue->take_all()) taken.push_back(std::move(e));
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(queue->take_all().empty());
  // Wakes are not merged: 2400 events give 2400 wakes, even where several events were taken in one
  // batch.
  EXPECT_EQ(waker->wakes(), kThreads * kEach);

  std::map<std::string, int> next;
  for (const auto& e : taken) {
    const auto* p = e.as<UiEvent::UpdateProgress>();
    ASSERT_NE(p, nullptr);
    // Threads may interleave freely, so there is a counter for each one, starting at zero on first
    // use. It wraps as the sender's number does, so a swapped or missing event shows up at once.
    EXPECT_EQ(p->percent, static_cast<std::uint8_t>(next[p->version] % 256));
    ++next[p->version];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[std::to_string(t)], kEach);
}

TEST(GuiEventQueue, EventsPostedAfterATakeWaitForTheNext) {
  auto queue = std::make_shared<EventQueue>();
  // A proxy without a waker still has to queue its events; there is just no loop to wake.
  const UiEventProxy proxy(queue, nullptr);
  proxy.send_event(UiEvent::SyncStarted{});
  auto first = queue->take_all();
  // Posted after the first batch was taken but before it is looked at, so the batch must be
  // separate from the live queue.
  proxy.send_event(UiEvent::Quit{});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().kind(), "SyncStarted");
  auto second = queue->take_all();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().kind(), "Quit");
}

}  // namespace
