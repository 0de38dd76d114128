// Conversation ids from the opening of a model request, their bounded cache,
// and the OpenCode session stamped into chat-completion bodies.
#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/proxy/forward/body.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_identifiers/gateway_conversation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

namespace session = veltranquist_bridge::proxy::session;
using veltranquist_bridge::gateway::http::Headers;
using veltranquist_bridge::proxy::forward::body::stamp_opencode_session;

// Returns the optional as it is, so a test can compare it directly with the expected one; it is
// empty when no id can be derived from the body.
std::optional<std::uint64_t> id_of(std::string_view body) { return session::derive_gateway_conversation_id(body); }

// The id hashes the system text together with the role and content of the first message that is
// not a system one. Bodies a and b differ only in their second message, an assistant's and a
// user's, so they must agree.
TEST(ConversationId, SameOpeningSameIdWhateverFollows) {
  const auto a =
      id_of(R"({"system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"x"}]})");
  const auto b =
      id_of(R"({"system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"user","content":"more"}]})");
  // Two empty optionals compare equal, so without this check the next line would pass even if
  // neither body gave an id.
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  // One part changes at a time, first the system text and then the user's content, to show that
  // each of them enters the id.
  EXPECT_NE(a, id_of(R"({"system":"be verbose","messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_NE(a, id_of(R"({"system":"be brief","messages":[{"role":"user","content":"hello"}]})"));
}

// The wanted ids are computed with conversation_prefix_hash, so the table pins which texts are
// picked from a body, not the hash values. System messages "a", then "b" and "c" in one list, then
// "" give "a\nb\nc": parts are joined by a newline and an empty one adds nothing.
TEST(ConversationId, SystemTextSourcesTable) {
  using veltranquist_identifiers::gateway_hash::conversation_prefix_hash;
  struct Case {
    const char* name;
    const char* body;
    // Empty means the body yields no id. That is not the same as a hash taken with std::nullopt as
    // its system text, which is a proper id of a conversation without one.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"system member", R"({"system":"S","messages":[{"role":"user","content":"c"}]})",
       conversation_prefix_hash("S", "user", "c")},
      {"structured system is its compact JSON",
       R"({"system":[{"type":"text","text":"S"}],"messages":[{"role":"user","content":"c"}]})",
       conversation_prefix_hash(R"([{"type":"text","text":"S"}])", "user", "c")},
      {"instructions", R"({"instructions":"I","input":[{"role":"user","content":"c"}]})",
       conversation_prefix_hash("I", "user", "c")},
      {"system-role messages in any case, joined",
       R"({"messages":[{"role":"System","content":"a"},{"role":"SYSTEM","content":[{"type":"text","text":"b"},"c"]},{"role":"system","content":""},{"role":"user","content":"u"}]})",
       conversation_prefix_hash("a\nb\nc", "user", "u")},
      {"input when no messages", R"({"input":[{"content":[{"type":"input_text","text":"q"}]}]})",
       conversation_prefix_hash(std::nullopt, "user", "q")},
      {"messages win over input even empty", R"({"messages":[],"input":[{"role":"user","content":"q"}]})",
       std::nullopt},
      {"content object is compact JSON", R"({"messages":[{"role":"user","content":{"k":1}}]})",
       conversation_prefix_hash(std::nullopt, "user", R"({"k":1})")},
      {"only system messages", R"({"messages":[{"role":"system","content":"a"}]})", std::nullopt},
      {"null content is empty", R"({"messages":[{"role":"user","content":null},{"role":"user","content":"later"}]})",
       conversation_prefix_hash(std::nullopt, "user", "")},
      {"escaped texts are read as text",
       R"({"system":"S\n\"q\"","messages":[{"role":"user","content":[{"type":"text","text":"a\u00e9"}]}]})",
       conversation_prefix_hash("S\n\"q\"", "user", "a\u00e9")},
      {"not JSON", "hello", std::nullopt},
      {"no messages at all", R"({"model":"m"})", std::nullopt},
      {"system messages after the first other one count",
       R"({"messages":[{"role":"user","content":"c"},{"role":"system","content":"late"},{"role":"system"}]})",
       conversation_prefix_hash("late", "user", "c")},
      {"messages as arrays", R"({"messages":[["system","S"],["user","c"]]})",
       conversation_prefix_hash("S", "user", "c")},
      {"escaped role", R"({"messages":[{"role":"sys\u0074em","content":"S"},{"role":"\u0075ser","content":"c"}]})",
       conversation_prefix_hash("S", "user", "c")},
      {"null role is a user", R"({"messages":[{"role":null,"content":"c"}]})",
       conversation_prefix_hash(std::nullopt, "user", "c")},
      {"first other role as given", R"({"messages":[{"role":"assistant","content":"a"}]})",
       conversation_prefix_hash(std::nullopt, "assistant", "a")},
      {"null system gives way to instructions",
       R"({"system":null,"instructions":"I","messages":[{"role":"user","content":"c"}]})",
       conversation_prefix_hash("I", "user", "c")},
      {"empty system string is no system", R"({"system":"","messages":[{"role":"user","content":"c"}]})",
       conversation_prefix_hash(std::nullopt, "user", "c")},
      {"a later message that is no message", R"({"messages":[{"role":"user","content":"c"},3]})", std::nullopt},
      {"a later role that is no string", R"({"messages":[{"role":"user","content":"c"},{"role":5}]})", std::nullopt},
      {"a message array too long", R"({"messages":[["user","c","x"]]})", std::nullopt},
      {"input that is no list beside messages", R"({"messages":[{"role":"user","content":"c"}],"input":7})",
       std::nullopt},
      {"instructions that are no string", R"({"instructions":3,"messages":[{"role":"user","content":"c"}]})",
       std::nullopt},
      {"messages twice", R"({"messages":[{"role":"user","content":"c"}],"messages":[]})", std::nullopt},
      {"a body that is a list", R"([null,null,[{"role":"user","content":"c"}]])",
       conversation_prefix_hash(std::nullopt, "user", "c")},
  };
  // Each at once again, then all in reverse: a thread remembers its last
  // opening, which must answer a repeat and nothing else.
  for (const auto& c : cases) {
    EXPECT_EQ(id_of(c.body), c.want) << c.name;
    EXPECT_EQ(id_of(c.body), c.want) << c.name << ", again";
  }
  // In reverse, each body follows a different neighbour than in the first pass, so a remembered
  // opening that wrongly matches in one order only is caught too. The first body here is the last
  // one seen, which makes it one more repeat.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) EXPECT_EQ(id_of(c->body), c->want) << c->name;
}

// Openings that differ in one part only, one after another on a thread.
TEST(ConversationId, OneOpeningAfterAnotherTable) {
  using veltranquist_identifiers::gateway_hash::conversation_prefix_hash;
  // Closes the message list and the body, so each row below leaves its JSON open after its last
  // opening message. The 5000 characters make the bodies nearly alike in text and length. They
  // come after the first message that is not a system one, so they must not affect the id.
  const std::string tail = R"(,{"role":"assistant","content":")" + std::string(5000, 'x') + R"("}]})";
  const std::string sys = R"({"system":[{"type":"text","text":"S"}],"messages":[)";
  // Rows next to each other mostly differ in one part: content c to d, role user to assistant,
  // system S to T, then the place the system text comes from. The instructions row and the row
  // with the single system message want the same id, because both give the plain text T.
  struct Case {
    std::string body;
    std::uint64_t want;
  } cases[] = {
      {sys + R"({"role":"user","content":"c"})" + tail,
       conversation_prefix_hash(R"([{"type":"text","text":"S"}])", "user", "c")},
      {sys + R"({"role":"user","content":"d"})" + tail,
       conversation_prefix_hash(R"([{"type":"text","text":"S"}])", "user", "d")},
      {sys + R"({"role":"assistant","content":"d"})" + tail,
       conversation_prefix_hash(R"([{"type":"text","text":"S"}])", "assistant", "d")},
      {R"({"system":[{"type":"text","text":"T"}],"messages":[{"role":"assistant","content":"d"})" + tail,
       conversation_prefix_hash(R"([{"type":"text","text":"T"}])", "assistant", "d")},
      {R"({"instructions":"T","messages":[{"role":"assistant","content":"d"})" + tail,
       conversation_prefix_hash("T", "assistant", "d")},
      {R"({"messages":[{"role":"system","content":"T"},{"role":"assistant","content":"d"})" + tail,
       conversation_prefix_hash("T", "assistant", "d")},
      {R"({"messages":[{"role":"system","content":"T"},{"role":"system","content":"U"},{"role":"assistant","content":"d"})" +
           tail,
       conversation_prefix_hash("T\nU", "assistant", "d")},
      {R"({"messages":[{"role":"assistant","content":"d"})" + tail,
       conversation_prefix_hash(std::nullopt, "assistant", "d")},
      {R"({"messages":[{"content":"d"})" + tail, conversation_prefix_hash(std::nullopt, "user", "d")},
      {R"({"messages":[{"role":"user"})" + tail, conversation_prefix_hash(std::nullopt, "user", "")},
  };
  // The second pass puts the first row right after the last one, a pair the first pass never
  // tries. Only the first 120 characters of a body are printed, to keep the long tail out of a
  // failure message.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) EXPECT_EQ(id_of(c.body), c.want) << c.body.substr(0, 120) << " (pass " << pass << ")";
}

TEST(SessionContext, IdsAreStableAndTheCacheKeepsTheRecentHalf) {
  session::SessionContext ctx;
  EXPECT_TRUE(ctx.session_id().as_str().starts_with("sess_"));
  // The id is built from the hash alone: "ctx_" and the hash as sixteen hex digits, padded with
  // zeros. That is why a forgotten entry can come back with the same id further down.
  EXPECT_EQ(ctx.context_for_prefix(0x1234), "ctx_0000000000001234");
  session::SessionContext fresh;
  // Fills the cache exactly to its limit, which evicts nothing yet. The hashes go in ascending
  // order, so 0 is the least recently used until it is asked for again.
  for (std::uint64_t h = 0; h < 1024; ++h) fresh.context_for_prefix(h);
  EXPECT_EQ(fresh.cached(), 1024u);
  fresh.context_for_prefix(0);     // recently used: survives the eviction
  fresh.context_for_prefix(5000);  // a miss at 1,024 entries forgets the 513 least recently used first
  // 1024 less 513 leaves 511 old entries, and the new hash 5000 makes 512.
  EXPECT_EQ(fresh.cached(), 1024u - 513u + 1u);
  // A hit leaves the count at 512. Had 0 not been used again before the eviction, it would have
  // been the first to go, and asking for it now would raise the count to 513.
  fresh.context_for_prefix(0);
  EXPECT_EQ(fresh.cached(), 512u);
  // Hash 1 became the oldest once 0 was used again, so it was evicted. Asking for it is a miss
  // that stores it anew, hence 513 on the next line.
  EXPECT_EQ(fresh.context_for_prefix(1), "ctx_0000000000000001") << "a forgotten id is recomputed the same";
  EXPECT_EQ(fresh.cached(), 513u);
}

// Repeats are answered from a memo of the thread: it must belong to the one
// context it came from, even one made later where another was destroyed.
TEST(SessionContext, ARepeatIsTheSameIdAndEveryContextKeepsItsOwnEntries) {
  // Stays alive for the whole test, so its memo and those of the shorter-lived contexts meet on
  // the same thread.
  session::SessionContext first;
  EXPECT_EQ(first.context_for_prefix(7), "ctx_0000000000000007");
  EXPECT_EQ(first.context_for_prefix(7), "ctx_0000000000000007");
  EXPECT_EQ(first.cached(), 1u);
  // Each round destroys its context, and the next may be allocated at the same address. A memo
  // that knew its context by address alone would then answer 7 without storing it, and cached()
  // would be 0 instead of 1.
  for (int round = 0; round < 3; ++round) {
    auto other = std::make_unique<session::SessionContext>();
    EXPECT_EQ(other->context_for_prefix(7), "ctx_0000000000000007");
    EXPECT_EQ(other->cached(), 1u) << "round " << round;
  }
  // One slot per thread, sized before any thread starts, so the threads write to separate strings
  // without a lock; the slots are read only after the joins.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // The index is captured by copy because the loop advances it while earlier threads already run.
  // The rest is captured by reference and outlives the threads, which are joined in this scope.
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      // Even steps ask for the thread's own hash, 8 to 11, and odd steps for the shared 7, so no
      // thread asks for the same hash twice in a row. The last step, 99, is odd, so each slot ends
      // with the id of 7.
      for (int i = 0; i < 100; ++i) seen[t] = first.context_for_prefix(i % 2 ? 7 : 8 + t);
    });
  for (auto& t : threads) t.join();
  for (const auto& id : seen) EXPECT_EQ(id, "ctx_0000000000000007");
  // One entry for the shared 7 and one for each thread's own hash make five; concurrent misses on
  // the same hash must not add a second.
  EXPECT_EQ(first.cached(), 1u + seen.size());
}

TEST(SessionContext, LastActivity) {
  session::SessionContext ctx;
  EXPECT_FALSE(ctx.last_activity());
  // The odd 123 ms show that the time is given back to the millisecond and not cut to whole
  // seconds.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  ctx.touch_activity_at(t);
  EXPECT_EQ(ctx.last_activity(), t);
}

// The session goes into metadata.user_id as a string that itself holds JSON, hence the escaped
// quotes in the wanted bodies. A canonical UUID is used as it stands, while another name such as
// "ses_abc" is first turned into a UUID.
TEST(OpenCodeSession, StampTable) {
  const std::string uuid = "0e0f7c35-8d6a-4f6a-9a1d-3c2b1a0f9e8d";
  // Taken from the function itself, so this table checks only where the value lands; the next test
  // pins the value.
  const std::string named = veltranquist_bridge::feedback::opencode_session::session_uuid("ses_abc").to_string();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> header;
    std::string path;
    // Where no stamp applies, this equals the input byte for byte, spaces included, so the body
    // must not be parsed and written out again.
    std::string want;
  } cases[] = {
      {"canonical uuid header", R"({"model":"m","messages":[]})", uuid, "/v1/chat/completions",
       R"({"model":"m","messages":[],"metadata":{"user_id":"{\"session_id\":\")" + uuid + R"(\"}"}})"},
      {"named session", R"({"metadata":{"x":1}})", "ses_abc", "/v1/chat/completions",
       R"({"metadata":{"x":1,"user_id":"{\"session_id\":\")" + named + R"(\"}"}})"},
      {"existing user_id kept byte for byte", R"({ "metadata" : {"user_id":"keep"} })", uuid, "/v1/chat/completions",
       R"({ "metadata" : {"user_id":"keep"} })"},
      {"metadata not an object", R"({"metadata":3})", uuid, "/v1/chat/completions", R"({"metadata":3})"},
      {"other path", R"({"a":1})", uuid, "/v1/messages", R"({"a":1})"},
      {"no header", R"({"a":1})", std::nullopt, "/v1/chat/completions", R"({"a":1})"},
      {"not an object", R"([1])", uuid, "/v1/chat/completions", R"([1])"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.header) h.append("X-OpenCode-Session", *c.header);
    // Stamping edits the string in place, so each row works on a copy of its constant body.
    std::string body = c.body;
    stamp_opencode_session(body, h, c.path);
    EXPECT_EQ(body, c.want) << c.name;
  }
}

TEST(OpenCodeSession, NamespaceUuidsAreVersion5AndCanonicalTextIsKept) {
  namespace oc = veltranquist_bridge::feedback::opencode_session;
  // Version 5 UUIDs are derived from a namespace and a name, so changing this value would change
  // the UUID of each named session.
  EXPECT_EQ(oc::session_namespace().to_string(), "7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73");
  // Reference value from an independent UUID implementation.
  const auto u = oc::session_uuid("ses_abc");
  // The 5 that opens the third group is the version digit.
  EXPECT_EQ(u.to_string(), "9169bffe-a0c8-588b-9113-a73f28c9d204");
  EXPECT_EQ(oc::session_uuid("ses_abc"), u);
  EXPECT_TRUE(oc::canonical_session_uuid(u.to_string()));
  // The same UUID in capitals is not canonical; only the lower-case form is taken over as it is.
  EXPECT_FALSE(oc::canonical_session_uuid("0E0F7C35-8D6A-4F6A-9A1D-3C2B1A0F9E8D"));
  EXPECT_FALSE(oc::canonical_session_uuid("ses_abc"));
}

}  // namespace
