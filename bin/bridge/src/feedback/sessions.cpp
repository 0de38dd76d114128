/*
 * Works out which agent session a model request belongs to and remembers it until it can be queued
 * in the outbox. native_session determines the client first, because each client carries its
 * session id in a different place, and gives nothing if any step is inconclusive. The ledger
 * collects the resulting pairs of client and id in a set, and flush hands them to
 * Outbox::queue_session. mutex_ guards that set but is not held while requests are parsed or the
 * outbox is used, so a slow flush does not block observe.
 */
#include <veltranquist_bridge/feedback/sessions.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_identifiers/client_session.hpp>
#include <veltranquist_models/origin.hpp>

namespace veltranquist_bridge::feedback::sessions {

namespace {

namespace origin = veltranquist_models::origin;

// The limit is in bytes, not characters. Control characters are refused, including DEL and the
// two-byte range handled below.
bool acceptable_id(std::string_view id) {
  if (id.empty() || id.size() > 512) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F arrive as 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Spaces pass, since the range starts at 0x20; empty text does not.
bool visible_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return !text.empty();
}

// The body's strings, looked up in the document the caller parsed already, or
// in one parsed here. Of a repeated member the last counts, in both.
class BodyStrings {
 public:
  // Both constructors keep only a pointer, so the document or value must outlive this object.
  // Exactly one pointer is set, and the methods rely on that when they test doc_ alone.
  explicit BodyStrings(const veltranquist_json::Document& doc) : doc_(&doc) {}
  explicit BodyStrings(const boost::json::value& json) : json_(&json) {}

  bool is_object() const { return doc_ ? veltranquist_json::Value(doc_, 0).is_object() : json_->is_object(); }

  // The string at member `first` (then its member `second`), if it is one.
  std::optional<std::string_view> at(std::string_view first, std::string_view second = {}) const {
    if (!doc_) {
      // "metadata" and "user_id" give the pointer "/metadata/user_id". Names are not escaped, so
      // they must not contain "/" or "~"; those used in this file contain neither.
      std::string pointer = "/" + std::string(first);
      if (!second.empty()) pointer.append("/").append(second);
      boost::system::error_code ec;
      const auto* found = json_->find_pointer(pointer, ec);
      if (!found || !found->is_string()) return std::nullopt;
      return std::string_view(found->get_string());
    }
    auto v = veltranquist_json::Value(doc_, 0).member(first);
    if (v && !second.empty()) v = v->member(second);
    if (!v || !v->is_string()) return std::nullopt;
    return v->str();
  }

 private:
  const veltranquist_json::Document* doc_ = nullptr;
  const boost::json::value* json_ = nullptr;
};

// Sources are tried in a fixed order: the turn metadata, the thread_id beside it, then the
// headers.
std::optional<std::string> codex_session(const BodyStrings& body, const gateway::http::Headers& headers) {
  // The metadata is itself JSON inside a string. Once that string is present it decides alone: if
  // it is malformed or has no thread_id, the result is nothing, not a fall back to the weaker
  // sources.
  if (const auto turn = body.at("client_metadata", "x-codex-turn-metadata")) {
    boost::system::error_code ec;
    auto meta = boost::json::parse(*turn, ec);
    if (ec || !meta.is_object()) return std::nullopt;
    const auto* thread = meta.get_object().if_contains("thread_id");
    if (!thread || !thread->is_string()) return std::nullopt;
    return std::string(thread->get_string());
  }
  if (const auto thread = body.at("client_metadata", "thread_id")) return std::string(*thread);
  // A header's value counts only as text: visible ASCII, as for OpenCode's
  // (other bytes could never be sent on as a JSON string).
  auto text_header = [&](std::string_view name) -> std::optional<std::string_view> {
    auto value = headers.get(name);
    // An unusable value counts as absent, so the other header can still supply the id.
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
  };
  auto dashed = text_header("session-id");
  auto underscored = text_header("session_id");
  // Two headers that disagree give no session, as nothing tells which one is right.
  if (dashed && underscored && *dashed != *underscored) return std::nullopt;
  if (dashed) return std::string(*dashed);
  if (underscored) return std::string(*underscored);
  return std::nullopt;
}

}  // namespace

std::optional<NativeSession> native_session(std::optional<veltranquist_models::bridge::host::HostKind> host,
                                            const gateway::http::Headers& headers, std::string_view body,
                                            const veltranquist_json::Document* parsed) {
  std::optional<origin::ClientKind> kind;
  // A known host settles the client. Otherwise a marker in the body comes before the product in
  // the user agent.
  if (host)
    kind = origin::from_host_kind(*host);
  else if (auto marker = parsed ? origin::classify::native_marker(*parsed) : origin::classify::native_marker(body))
    kind = origin::client_kind(*marker);
  else if (auto product = origin::classify::ua_product(headers.get("user-agent")))
    kind = origin::from_ua_product(product->name);
  if (!kind) return std::nullopt;
  auto client = veltranquist_models::feedback::from_client_kind(*kind);
  if (!client) return std::nullopt;
  // A model request's body can run to megabytes: parsed only once the client
  // is known, and not again when the caller has parsed it.
  std::optional<boost::json::value> own;
  // The value is declared outside the block because BodyStrings points into it for the rest of the
  // function.
  if (!parsed) {
    boost::system::error_code ec;
    own = boost::json::parse(body, ec);
    if (ec) return std::nullopt;
  }
  const BodyStrings json = parsed ? BodyStrings(*parsed) : BodyStrings(*own);
  // This holds for OpenCode too: its id comes from a header, but a body that is no JSON object
  // still gives no session.
  if (!json.is_object()) return std::nullopt;

  std::optional<std::string> id;
  switch (*client) {
    case EvaluatorClient::OpenCode: {
      auto header = headers.get("x-opencode-session");
      if (!header || !visible_ascii(*header)) return std::nullopt;
      // The id is the UUID derived from the header, not the header's own text.
      id = opencode_session::session_uuid_for_header(*header).to_string();
      break;
    }
    case EvaluatorClient::Codex: id = codex_session(json, headers); break;
    case EvaluatorClient::Hermes: {
      if (const auto s = json.at("session_id")) id = std::string(*s);
      break;
    }
    case EvaluatorClient::ClaudeCode:
    case EvaluatorClient::ClaudeDesktop: {
      const auto user = json.at("metadata", "user_id");
      if (!user) return std::nullopt;
      auto client_id = veltranquist_identifiers::ClientSessionId::from_metadata_user_id(*user);
      // The first test catches a failed parse and the second a parse that found no session id.
      if (!client_id || !*client_id) return std::nullopt;
      id = (*client_id)->as_str();
      break;
    }
  }
  // Ids from all clients meet here, so the length and control character rules apply to each of
  // them.
  if (!id || !acceptable_id(*id)) return std::nullopt;
  return NativeSession{NativeSessionId(std::move(*id)), *client};
}

// A request without a recognisable session is not an error. The request is examined before the
// lock is taken, so large bodies are not parsed under it.
FeedbackResult<> NativeSessionLedger::observe(std::optional<veltranquist_models::bridge::host::HostKind> host,
                                              const gateway::http::Headers& headers, std::string_view body,
                                              const veltranquist_json::Document* parsed) {
  auto session = native_session(host, headers, body, parsed);
  if (!session) return {};
  std::lock_guard lock(mutex_);
  Pair pair{session->client, std::move(session->id)};
  // The repeat test comes before the limit, so a pair already held succeeds even when the ledger
  // is full.
  if (pairs_.contains(pair)) return {};
  if (pairs_.size() >= kMaxLedgerPairs) return std::unexpected(FeedbackError::OutboxFull{});
  pairs_.insert(std::move(pair));
  return {};
}

// With nothing to send, the metadata root is not even looked up. The lock is released before
// flush_in, which takes mutex_ itself.
FeedbackResult<> NativeSessionLedger::flush(std::string_view gateway_url) {
  {
    std::lock_guard lock(mutex_);
    if (pairs_.empty()) return {};
  }
  auto root = VQ_TRY(credentials::metadata_root());
  return flush_in(root, gateway_url);
}

FeedbackResult<> NativeSessionLedger::flush_in(const std::filesystem::path& root, std::string_view gateway_url) {
  std::set<Pair> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap takes all pairs at once and leaves an empty set, so pairs observed during the flush
    // wait for the next one.
    taken.swap(pairs_);
  }
  if (taken.empty()) return {};
  // Merging keeps pairs observed in the meantime and folds duplicates. The limit is not applied
  // here, so the set can exceed it, and observe then refuses new pairs until a flush makes room.
  auto put_back = [this](std::set<Pair> pairs) {
    std::lock_guard lock(mutex_);
    pairs_.merge(pairs);
  };
  auto enrollment = Enrollment::load(root, gateway_url);
  // Without an enrollment no pair can be queued, so all of them go back for a later flush.
  if (!enrollment) {
    put_back(std::move(taken));
    return std::unexpected(enrollment.error());
  }
  auto box = Outbox::of(*enrollment, root);
  std::optional<FeedbackError> last;
  std::set<Pair> failed;
  // One failure does not stop the rest: if the second of three pairs fails, the first and third
  // are queued, the second returns to the ledger and its error is reported. With several failures
  // only the last error is returned.
  for (const auto& pair : taken) {
    if (auto queued = box.queue_session(pair.first, pair.second.as_str()); !queued) {
      last = queued.error();
      failed.insert(pair);
    }
  }
  if (!failed.empty()) put_back(std::move(failed));
  if (last) return std::unexpected(*last);
  return {};
}

// Pairs taken by a flush still in progress are not counted.
std::size_t NativeSessionLedger::size() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

}  // namespace veltranquist_bridge::feedback::sessions
