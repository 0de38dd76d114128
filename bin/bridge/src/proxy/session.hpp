#pragma once
// Per served proxy: its session id, the conversation ids handed out (a
// bounded cache keyed by the hash of a conversation's opening), and the time
// of the last successful model exchange.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_identifiers/session.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy::session {

// A value left in the document it was parsed into until it is wanted: a model
// request carries the whole conversation, and only its opening is read. Valid
// while that document is.
struct DeferredValue {
  const veltranquist_json::Document* doc = nullptr;
  std::uint32_t index = 0;

  veltranquist_json::Value view() const { return {doc, index}; }
  boost::json::value take() const { return veltranquist_json::to_boost(view()); }
};
void vq_json_read(veltranquist_json::tag<DeferredValue>, const veltranquist_json::Value& v, DeferredValue& out);
void vq_json_write(veltranquist_json::Writer& w, const DeferredValue& v);
inline std::string_view vq_json_expected(veltranquist_json::tag<DeferredValue>) { return "any valid JSON value"; }

// A string left in the document it was parsed into. Valid while that document is.
struct TextView {
  std::string_view text;
};
void vq_json_read(veltranquist_json::tag<TextView>, const veltranquist_json::Value& v, TextView& out);
void vq_json_write(veltranquist_json::Writer& w, const TextView& v);
inline std::string_view vq_json_expected(veltranquist_json::tag<TextView>) { return "a string"; }

struct ProbeMessage {
  std::optional<TextView> role;
  std::optional<DeferredValue> content;
};
VQ_JSON_RECORD(ProbeMessage, opt("role", &ProbeMessage::role), opt("content", &ProbeMessage::content))

// A request's messages as its opening needs them: every one is read (and must
// read as a message), but only the first that is not a system message and the
// contents of the system messages are kept. Only ever read.
struct ProbeMessages {
  std::optional<ProbeMessage> first_other;
  boost::container::small_vector<DeferredValue, 2> system_contents;
};
void vq_json_read(veltranquist_json::tag<ProbeMessages>, const veltranquist_json::Value& v, ProbeMessages& out);
void vq_json_write(veltranquist_json::Writer& w, const ProbeMessages& v);  // not defined: never written
inline std::string_view vq_json_expected(veltranquist_json::tag<ProbeMessages>) { return "a sequence"; }

// The opening of a model request, whatever its wire dialect.
struct PrefixProbe {
  std::optional<DeferredValue> system;
  std::optional<TextView> instructions;
  std::optional<ProbeMessages> messages;
  std::optional<ProbeMessages> input;

  // The joined non-empty texts of the system-role messages; none without any.
  static std::optional<std::string> first_turn(const ProbeMessages& messages);
};
VQ_JSON_RECORD(PrefixProbe, opt("system", &PrefixProbe::system), opt("instructions", &PrefixProbe::instructions),
               opt("messages", &PrefixProbe::messages), opt("input", &PrefixProbe::input))

// Absent or null: empty; a string: itself; an array: its string parts and
// the "text" of its object parts, joined with "\n"; anything else: compact JSON.
std::string content_text(const std::optional<boost::json::value>& content);
std::string content_text(const std::optional<DeferredValue>& content);

// The 64-bit hash of the system text and the first non-system message; none
// for a body that is not such a request.
std::optional<std::uint64_t> derive_gateway_conversation_id(std::string_view body);
// The same for a body already parsed.
std::optional<std::uint64_t> derive_gateway_conversation_id(const veltranquist_json::Document& body);

class SessionContext {
 public:
  static constexpr std::size_t kMaxCached = 1024;

  SessionContext();
  explicit SessionContext(veltranquist_identifiers::SessionId id);

  const veltranquist_identifiers::SessionId& session_id() const { return id_; }

  // "ctx_" and the hash in 16 hex digits; remembered as recently used. A
  // thread that asks for the same hash again is answered from its own memo,
  // without refreshing the entry: recency is that of each thread's changes.
  std::string context_for_prefix(std::uint64_t hash);
  std::size_t cached() const;

  void touch_activity();
  void touch_activity_at(std::chrono::system_clock::time_point now);
  std::optional<std::chrono::system_clock::time_point> last_activity() const;

 private:
  struct CachedContext {
    std::string conversation_id;
    std::uint64_t last_used = 0;
  };
  std::string lookup(std::uint64_t hash);
  void evict_oldest_half();

  veltranquist_identifiers::SessionId id_;
  // Tells this context from any other for the per-thread memo, also from one
  // made later at the same address.
  const std::uint64_t instance_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, CachedContext> cache_;
  std::atomic<std::uint64_t> next_stamp_{0};
  std::atomic<std::uint64_t> last_activity_ms_{0};
};

}  // namespace veltranquist_bridge::proxy::session
