// The comms stream: reading server-sent events chunk by chunk, announcements
// written to their session's inbox file, the stranded-drain sweep, and the
// loop against the local test gateway (back-off, reconnect on a swap).
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/proxy/comms.hpp>
#include <veltranquist_bridge/proxy/comms/events.hpp>
#include <veltranquist_bridge/proxy/comms/inbox.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>

#include <vq_test_gateway/bridge_loops.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <mutex>

#include "fsutil_test_support.hpp"
#include "loop_test_support.hpp"
#include "socket_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace comms = veltranquist_bridge::proxy::comms;
namespace inbox = veltranquist_bridge::proxy::comms::inbox;
namespace rt = veltranquist_bridge::runtime;
namespace fs = std::filesystem;
using comms::events::EventReader;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vb::loop_test::LoopHarness;
using vb::loop_test::wait_until;
using vb::obs::capture::Capture;
using vq_test_gateway::Reply;
using vq_test_gateway::bridge::EventStream;
using Frames = std::vector<std::string>;
using namespace std::chrono_literals;

// ---- Event stream reading ----

// Each chunk fed in turn: the frames each one completed.
std::vector<Frames> read_chunks(const std::vector<std::string>& chunks) {
  // One reader takes all the chunks, because a line, a CR LF pair or a character may begin in one
  // chunk and end in the next. The frame list is new for each chunk, so the result shows which
  // chunk completed a frame and not just that it came out in the end. A chunk that completes
  // nothing gives an empty list.
  EventReader reader;
  std::vector<Frames> out;
  for (const auto& c : chunks) {
    Frames f;
    EXPECT_TRUE(reader.feed(c, f));
    out.push_back(f);
  }
  return out;
}

// In the split CR LF row the CR that ends chunk one already ends the line, so the LF opening chunk
// two belongs to it and counts for nothing. Chunk three holds the LF of b's line and then a CR,
// the blank line that releases a and b together; the last LF is again the second half of a pair.
// In the row after it the CR LF is whole, so the next LF is a blank line and releases a.
TEST(CommsEvents, LineEndsChunkEndsAndDataLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // One entry per chunk, so the outer lengths must match. A field line counts as data here when
    // a space follows the colon: "data:tight" yields no frame while "data: kept" does.
    std::vector<Frames> frames;
  } cases[] = {
      {"LF", {"data: a\n\n"}, {{"a"}}},
      {"CR LF", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {{"a", "b"}}},
      {"CR", {"data: a\r\rdata: b\r\r"}, {{"a", "b"}}},
      {"data line split over two chunks", {"da", "ta: {\"x\"", ":1}\n\n"}, {{}, {}, {"{\"x\":1}"}}},
      {"CR LF split between chunks is one line end",
       {"data: a\r", "\ndata: b\r", "\n\r", "\n"},
       {{}, {}, {"a", "b"}, {}}},
      {"an LF after a whole CR LF at a chunk end is a line of its own", {"data: a\r\n", "\n"}, {{}, {"a"}}},
      {"two data lines of one event, in order", {"event: x\ndata: 1\ndata: 2\n\n"}, {{"1", "2"}}},
      {"other lines are ignored", {": hi\nid: 7\nevent: e\ndata:tight\nretry: 5\ndata: kept\n\n"}, {{"kept"}}},
      {"text after the last blank line waits", {"data: a\n\ndata: b\n"}, {{"a"}}},
      {"a character split over chunks decodes whole", {"data: \xc3", "\xa9\n\n"}, {{}, {"\xc3\xa9"}}},
      {"invalid bytes become U+FFFD", {"data: \xff!\n\n"}, {{"\xef\xbf\xbd!"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_chunks(c.chunks), c.frames) << c.name;
}

// The cap of 64 covers what waits for an event end, not one line alone. The first feed leaves 47
// bytes waiting (six of "data: ", forty x and the LF). The second brings 46 more, 93 in all, so
// feed answers false although each line by itself would fit. No blank line ever came, so the frame
// list stays empty.
TEST(CommsEvents, TextWaitingForAnEventEndIsCapped) {
  EventReader reader(64);
  Frames f;
  EXPECT_TRUE(reader.feed("data: " + std::string(40, 'x') + "\n", f));
  EXPECT_FALSE(reader.feed("data: " + std::string(40, 'y'), f)) << "two unfinished lines pass the cap";
  EventReader line(64);
  EXPECT_FALSE(line.feed(std::string(100, 'z'), f)) << "one endless line";
  EXPECT_TRUE(f.empty());
}

// ---- The inbox ----

struct ConfigHome {
  // The folder is declared first because the variable's value is built from its path. Members go
  // in reverse order, so the variable's guard ends before the folder object does.
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  fs::path inbox() const { return *inbox::inbox_dir(); }
};

// The percent sign is itself encoded, so "%41" becomes "%2541" and cannot meet the encoded form of
// another id. The length limit applies to the encoded stem: 200 plain letters pass, while 67 dots
// become 3 * 67 = 201 characters and give no stem, as the empty id does.
TEST(CommsInbox, FileNamesKeepPlainIdsAndEncodeTheRestReversibly) {
  struct Case {
    std::string id;
    std::optional<std::string> stem;
  } cases[] = {
      {"8d4f-ab_C9", "8d4f-ab_C9"},
      {"ab", "ab"},
      {"a.b", "a%2Eb"},
      {"a/b.c", "a%2Fb%2Ec"},
      {"%41", "%2541"},
      {"\xc3\xa9.", "%C3%A9%2E"},
      {"", std::nullopt},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(67, '.'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::file_stem(c.id), c.stem) << c.id;
}

TEST(CommsInbox, AppendCreatesAPrivateFolderAndFile) {
  ConfigHome home;
  const auto path = *inbox::inbox_path("s1");
  // The first append has to create the folder and the file, the second has to add to what is
  // there. The modes are read after both, so a second call that loosened them would show too.
  ASSERT_TRUE(inbox::append_line(path, "one\n"));
  ASSERT_TRUE(inbox::append_line(path, "two\n"));
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(path.parent_path(), home.dir / "config" / std::string(vb::brand::get().short_name) / "inbox");

  // Using the inbox file as a parent folder makes the folder creation fail for any user, root
  // included. The error names the path that could not be created, not the file that was asked for.
  auto bad = inbox::append_line(path / "under-a-file.jsonl", "x\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::StartsWith("create " + path.string() + ": "));
}

using vb::testing::kill_points::ended_pid;

// Three of the six files go back: those of the two ended drains and the one with this process's
// own number. The sweep keeps the encoded stem, so a%2Eb returns as a%2Eb.jsonl and not as
// a.b.jsonl. A file without a process number in its name, other.draining, stays where it is.
TEST(CommsInbox, SweepPutsBackOnlyTheFilesOfDrainsThatAreGone) {
  ConfigHome home;
  EXPECT_EQ(inbox::sweep_draining(), 0u) << "no inbox folder yet";
  const fs::path dir = home.inbox();
  fs::create_directories(dir);
  const pid_t dead = ended_pid();
  spit(dir / inbox::draining_name("s1", dead), "l1\nl2\n");
  spit(dir / inbox::draining_name("a%2Eb", dead), "l3\n");
  spit(dir / "s2.jsonl", "kept\n");
  // Process 1 exists for as long as the system runs, so its number can stand for a live drain
  // without starting one. The s2.jsonl beside it must keep its own text, with nothing of the
  // running drain's lines added.
  spit(dir / inbox::draining_name("s2", 1), "running\n");  // a drain that still runs
  spit(dir / "other.draining", "x");
  spit(dir / inbox::draining_name("s3", ::getpid()), "mine\n");  // this process drains nothing yet

  EXPECT_EQ(inbox::sweep_draining(), 3u);
  EXPECT_EQ(slurp(dir / "s1.jsonl"), "l1\nl2\n");
  EXPECT_EQ(slurp(dir / "a%2Eb.jsonl"), "l3\n");
  EXPECT_EQ(slurp(dir / "s3.jsonl"), "mine\n");
  EXPECT_EQ(slurp(dir / "s2.jsonl"), "kept\n");
  EXPECT_EQ(vb::fsutil_test::names_in(dir), (std::set<std::string>{"s1.jsonl", "a%2Eb.jsonl", "s2.jsonl", "s3.jsonl",
                                                                   "other.draining", inbox::draining_name("s2", 1)}));
}

TEST(CommsInbox, AnnouncementsLandAsOneLineOrAreDroppedWithTheReason) {
  ConfigHome home;
  Capture logs;
  // The value carries a field the announcement does not have, "x", and an escaped quote inside the
  // preview. The written line drops the first and keeps the second escaped, so it is built from
  // the decoded fields and still one valid JSON line.
  const std::string value =
      R"({"messageId":"m1","sessionId":"s.1","from":"ana","deliveryClass":"fyi","preview":"hi \"you\"","x":1})";
  comms::handle_frame(vq_test_gateway::bridge::envelope("comms.message", value), nullptr);
  EXPECT_EQ(slurp(*inbox::inbox_path("s.1")),
            R"({"messageId":"m1","sessionId":"s.1","from":"ana","deliveryClass":"fyi","preview":"hi \"you\""})"
            "\n");

  struct Case {
    std::string frame;
    const char* message;  // the warning, or none
    std::optional<std::string> error;
  } cases[] = {
      {vq_test_gateway::bridge::envelope("comms.message",
                                         R"({"messageId":"m2","from":"a","deliveryClass":"c","preview":"p"})"),
       "comms announcement dropped: it could not be written to the inbox", "announcement m2 names no session"},
      {vq_test_gateway::bridge::envelope(
           "comms.message", R"({"messageId":"m3","sessionId":"","from":"a","deliveryClass":"c","preview":"p"})"),
       "comms announcement dropped: it could not be written to the inbox",
       "announcement m3 has an unusable session id"},
      {vq_test_gateway::bridge::envelope("comms.message", R"({"messageId":"m4","sessionId":"s"})"),
       "bridge stream frame did not decode; it is skipped", std::nullopt},
      {"not json", nullptr, std::nullopt},
      {R"({"name":"comms.message"})", nullptr, std::nullopt},
      {vq_test_gateway::bridge::envelope("presence.unknown", "{}"), nullptr, std::nullopt},
  };
  // Frames that are no envelope, lack a value or bear an unknown name pass without a warning. A
  // known name whose value does not decode warns, and so does a decoded announcement that cannot
  // be filed. Each case has a capture of its own, and events below Warn are removed before
  // counting, so detail logging does not disturb the count.
  for (const auto& c : cases) {
    Capture one;
    comms::handle_frame(c.frame, nullptr);
    auto warned = one.events();
    std::erase_if(warned, [](const auto& e) { return e.level < vb::obs::Level::Warn; });
    ASSERT_EQ(warned.size(), c.message ? 1u : 0u) << c.frame;
    if (!c.message) continue;
    EXPECT_EQ(warned[0].message, c.message);
    if (c.error) {
      EXPECT_EQ(warned[0].field("error"), c.error);
    }
  }
}

// ---- The loop ----

// Records the loop's waits and keeps them short.
struct Waits {
  // The loop appends from the runtime's side while the test reads from its own thread, so both go
  // through this lock.
  std::mutex mu;
  std::vector<std::chrono::seconds> seen;
  std::function<rt::Task<void>(std::chrono::seconds)> sleeper() {
    // A coroutine lambda reads its captures from the closure and not from its own frame. The
    // function object returned here must therefore live as long as a wait it started, and this
    // object must stay at its address.
    return [this](std::chrono::seconds d) -> rt::Task<void> {
      {
        // The inner block gives the lock up before the co_await. Held across the suspension it
        // would block get(), and it could be released on a thread other than the one that took it.
        std::lock_guard lock(mu);
        seen.push_back(d);
      }
      co_await rt::sleep_for(5ms);
    };
  }
  std::vector<std::chrono::seconds> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Stream {
  // The config home is made first and destroyed last, so the loop finds the private inbox from its
  // start until the harness has stopped it.
  ConfigHome home;
  // Before the harness: the loop calls its sleeper until the harness stops it.
  Waits waits;
  LoopHarness h;
  comms::LoopInputs inputs() {
    return comms::LoopInputs{h.runtime_config, h.cache, h.client, nullptr, waits.sleeper()};
  }
};

// Only ended lines are counted, so a line without its line feed does not add to the result.
long lines_in(const fs::path& p) {
  const std::string text = slurp(p);
  return std::count(text.begin(), text.end(), '\n');
}

// The id and the session are pasted in without escaping, so they must be free of quotes and
// backslashes.
std::string announcement(std::string id, std::string session) {
  return R"({"messageId":")" + id + R"(","sessionId":")" + session +
         R"(","from":"ana","deliveryClass":"fyi","preview":"p"})";
}

TEST(CommsStream, ScriptedAnnouncementsReachTheInboxWhateverTheFraming) {
  for (auto end : {EventStream::LineEnd::Lf, EventStream::LineEnd::CrLf, EventStream::LineEnd::Cr}) {
    Stream s;
    Capture logs;
    // The pause sends the two events apart, and hold keeps the stream open afterwards. So m2 has
    // to reach the file while the answer is still running, not when it ends.
    s.h.gateway.once("GET", "/v1/bridge/stream",
                     EventStream(end)
                         .event("comms.message", announcement("m1", "s1"))
                         .pause(20ms)
                         .event("comms.message", announcement("m2", "s1"))
                         .hold()
                         .reply());
    s.h.start(comms::run_loop(s.inputs()));
    const auto path = *inbox::inbox_path("s1");
    ASSERT_TRUE(wait_until([&] { return fs::exists(path) && slurp(path).find("m2") != std::string::npos; }))
        << static_cast<int>(end);
    EXPECT_EQ(lines_in(path), 2);
    const auto seen = s.h.gateway.requests().front();
    EXPECT_EQ(seen.target, "/v1/bridge/stream");
    EXPECT_EQ(seen.header("authorization"), "Bearer jwt-1");
    EXPECT_EQ(logs.with_message("comms stream open").size(), 1u);
    // The proxy stopping cancels the open stream; that is no failure to warn of.
    s.h.owner.reset();
    EXPECT_TRUE(logs.with_message("comms stream failed").empty()) << static_cast<int>(end);
  }
}

TEST(CommsStream, FailuresBackOffDoublingAndACleanCloseResetsTheWait) {
  Stream s;
  Capture logs;
  // The queued replies are used up in order before the standing one answers. A 500, a 503 and a
  // stream broken after m1 give waits of 2, 4 and 8 seconds: a stream that opened and delivered
  // still counts as a failure when it breaks. The fourth stream ends properly, so the wait falls
  // back to 1 second. The fifth request shows that all four waits are over.
  s.h.gateway.once("GET", "/v1/bridge/stream", Reply::text(500, R"({"message":"down"})", "application/json"));
  s.h.gateway.once("GET", "/v1/bridge/stream", Reply::text(503, ""));
  s.h.gateway.once("GET", "/v1/bridge/stream",
                   EventStream().event("comms.message", announcement("m1", "s1")).break_off().reply());
  s.h.gateway.once("GET", "/v1/bridge/stream", EventStream().event("comms.message", announcement("m2", "s1")).reply());
  s.h.gateway.on("GET", "/v1/bridge/stream", EventStream().hold().reply());
  s.h.start(comms::run_loop(s.inputs()));
  ASSERT_TRUE(wait_until([&] { return s.h.requests_to("/v1/bridge/stream") >= 5; }));
  EXPECT_EQ(s.waits.get(), (std::vector<std::chrono::seconds>{2s, 4s, 8s, 1s}));
  auto failed = logs.with_message("comms stream failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].field("error"), "gateway answered 500: down");
  EXPECT_EQ(failed[0].field("retry_in"), "2s");
  EXPECT_EQ(failed[1].field("error"), "gateway answered 503: no response body");
  EXPECT_THAT(*failed[2].field("error"), testing::StartsWith("http: error reading response body"));
  EXPECT_EQ(logs.with_message("comms stream closed by the gateway; reconnecting").size(), 1u);
  EXPECT_EQ(lines_in(*inbox::inbox_path("s1")), 2);
}

TEST(CommsStream, A401DropsTheBearerAndAYoungOneAsksForASignIn) {
  Stream s;
  Capture logs;
  // The standing 401 would answer any number of requests, so a count of one shows that the second
  // round stopped at the token and sent nothing. The first round reports the refusal itself, the
  // second the missing sign-in.
  s.h.gateway.on("GET", "/v1/bridge/stream", Reply::text(401, ""));
  s.h.start(comms::run_loop(s.inputs()));
  ASSERT_TRUE(wait_until([&] { return logs.with_message("comms stream failed").size() >= 2; }));
  auto failed = logs.with_message("comms stream failed");
  EXPECT_EQ(failed[0].field("error"), "gateway rejected the comms subscription");
  EXPECT_EQ(failed[1].field("error"), "token: " + vb::proxy::TokenCache::sign_in_required_error().message());
  EXPECT_EQ(s.h.requests_to("/v1/bridge/stream"), 1u) << "signed out, nothing is sent";
  EXPECT_TRUE(s.h.cache->latch().engaged());
}

// A stream the gateway lost without closing it (a network that changed, a
// machine that slept) sends nothing more; only keep-alive probes end it.
TEST(CommsStream, TheOpenStreamIsProbedSoThatADeadPeerEndsIt) {
  Stream s;
  Capture logs;
  s.h.gateway.on("GET", "/v1/bridge/stream", EventStream().hold().reply());
  // The harness's client is replaced by one built with the stream options, since the probing
  // settings under test come from those.
  auto in = s.inputs();
  in.client = std::make_shared<const vb::gateway::http::Client>(
      *vb::gateway::http::Client::build(rt::executor(*s.h.rt), comms::stream_client_options()));
  s.h.start(comms::run_loop(in));
  ASSERT_TRUE(wait_until([&] { return logs.with_message("comms stream open").size() == 1; }));
  auto k = vb::socket_test::keepalive_of_connection_to(s.h.gateway.port());
  ASSERT_TRUE(k.has_value()) << "the open stream is found";
  EXPECT_TRUE(k->on);
  // A silent peer is given up after the idle time plus all the unanswered probes. Idle 30,
  // interval 10 and three probes, for example, would come to 60 and just pass.
  EXPECT_LE(k->idle + k->interval * k->count, 60) << "a dead peer is found within the longest back-off";
}

TEST(CommsStream, BackOffSettlesAtSixtySeconds) {
  std::vector<std::chrono::seconds> waits;
  std::chrono::seconds b = comms::kFirstBackoff;
  // The value is stepped before it is recorded, so the list starts with the second wait, 2 s.
  // Doubling 32 would give 64, which the limit turns into 60, and 60 stays 60.
  for (int i = 0; i < 8; ++i) waits.push_back(b = comms::next_backoff(b));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST(CommsStream, AStreamPastTheBufferCapIsDroppedAndRetried) {
  Stream s;
  Capture logs;
  // The 306 bytes hold no line end, and the gateway keeps the stream open after them. Nothing but
  // the cap of 256, set below, can end this first connection.
  s.h.gateway.once("GET", "/v1/bridge/stream", EventStream().raw("data: " + std::string(300, 'x')).hold().reply());
  s.h.gateway.on("GET", "/v1/bridge/stream", EventStream().hold().reply());
  auto in = s.inputs();
  in.max_pending = 256;
  s.h.start(comms::run_loop(in));
  ASSERT_TRUE(wait_until([&] { return s.h.requests_to("/v1/bridge/stream") >= 2; }));
  auto failed = logs.with_message("comms stream failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "event stream sent more than 256 bytes without an event end");
}

TEST(CommsStream, ASwapOfTheRuntimeConfigurationReconnectsAtOnceToTheNewGateway) {
  Stream s;
  Capture logs;
  vq_test_gateway::Gateway next;
  s.h.gateway.on("GET", "/v1/bridge/stream", EventStream().hold().reply());
  next.on("GET", "/v1/bridge/stream", EventStream().hold().reply());
  s.h.start(comms::run_loop(s.inputs()));
  ASSERT_TRUE(wait_until([&] { return logs.with_message("comms stream open").size() == 1; }));
  const std::string old_url = s.h.gateway.origin();
  // The new configuration is stored before the cache is reset, so a bearer fetched after the reset
  // finds the new gateway already in place. The old address was copied beforehand, because the log
  // line is expected to name the gateway that was left.
  s.h.runtime_config->store(
      std::make_shared<const vb::config::runtime::RuntimeConfig>(vb::config::runtime::RuntimeConfig{next.origin()}));
  s.h.cache->reset();
  ASSERT_TRUE(wait_until([&] { return next.requests().size() == 1; }));
  auto dropped = logs.with_message("comms stream dropped: runtime config swapped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("gateway"), old_url);
  EXPECT_TRUE(s.waits.get().empty()) << "no wait before the new connection";
}

}  // namespace
