#include <veltranquist_bridge/proxy/session.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include <veltranquist_bridge/runtime/unique_stamp.hpp>
#include <veltranquist_identifiers/gateway_conversation.hpp>

namespace veltranquist_bridge::proxy::session {

namespace {

bool is_system(const std::optional<TextView>& role) {
  if (!role || role->text.size() != 6) return false;
  constexpr std::string_view kSystem = "system";
  for (std::size_t i = 0; i < kSystem.size(); ++i) {
    char c = role->text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSystem[i]) return false;
  }
  return true;
}

// The text of `content`, in place when it is a string already.
std::string_view content_text_in(const std::optional<DeferredValue>& content, std::string& storage) {
  if (content)
    if (const auto v = content->view(); v.is_string()) return v.str();
  storage = content_text(content);
  return storage;
}

std::string as_text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return veltranquist_json::raw_to_string(v);
}

// The texts of a request's opening as they stand in its body, each tagged
// and with its length, and the hash they gave.
class OpeningMemo {
 public:
  // Lays down the key of this opening; false when it is not worth keeping.
  bool key_of(const veltranquist_json::Document& body, const PrefixProbe& probe, const ProbeMessages& messages) {
    // A document built from another format has no text to point at.
    const std::string_view text = body.text();
    if (text.empty()) return false;
    auto raw = [text](const DeferredValue& v) {
      const auto& n = v.doc->node(v.index);
      return text.substr(n.begin, n.end() - n.begin);
    };
    // Every text the hash may be taken from, whichever it is taken from, so
    // that the key need not know the hash's order of preference.
    boost::container::small_vector<std::pair<char, std::string_view>, 4> pieces;
    if (probe.system) pieces.emplace_back('S', raw(*probe.system));
    if (probe.instructions) pieces.emplace_back('I', probe.instructions->text);
    for (const auto& content : messages.system_contents) pieces.emplace_back('T', raw(content));
    const ProbeMessage& first = *messages.first_other;
    if (first.role) pieces.emplace_back('R', first.role->text);
    if (first.content) pieces.emplace_back('C', raw(*first.content));
    std::size_t size = 0;
    for (const auto& [tag, bytes] : pieces) size += 5 + bytes.size();
    if (size > kMaxKey) return false;
    next_.clear();
    for (const auto& [tag, bytes] : pieces) {
      const auto len = static_cast<std::uint32_t>(bytes.size());
      char head[5] = {tag};
      std::memcpy(head + 1, &len, sizeof len);
      next_.append(head, sizeof head).append(bytes);
    }
    return true;
  }
  bool hit() const { return valid_ && next_ == key_; }
  void keep(std::uint64_t h) {
    key_.swap(next_);
    hash = h;
    valid_ = true;
  }

  std::uint64_t hash = 0;

 private:
  static constexpr std::size_t kMaxKey = 64 * 1024;
  std::string key_;
  std::string next_;
  bool valid_ = false;
};

// The hash of an opening that has a first message other than a system message.
std::uint64_t opening_hash(const PrefixProbe& probe, const ProbeMessages& messages) {
  // The system text, in place in the body unless it has to be put together.
  std::string system_storage;
  std::optional<std::string_view> system;
  if (probe.system) {
    if (const auto v = probe.system->view(); v.is_string())
      system = v.str();
    else
      system = system_storage = as_text(probe.system->take());
  } else if (probe.instructions) {
    system = probe.instructions->text;
  } else if (auto joined = PrefixProbe::first_turn(messages)) {
    system = system_storage = std::move(*joined);
  }
  const ProbeMessage& first = *messages.first_other;
  const std::string_view role = first.role ? first.role->text : std::string_view("user");
  std::string content_storage;
  const std::string_view content = content_text_in(first.content, content_storage);
  return veltranquist_identifiers::gateway_hash::conversation_prefix_hash(system, role, content);
}

}  // namespace

std::string content_text(const std::optional<boost::json::value>& content) {
  if (!content || content->is_null()) return {};
  if (content->is_string()) return std::string(content->as_string());
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : content->as_array()) {
      const boost::json::string* text = nullptr;
      if (part.is_string()) {
        text = &part.as_string();
      } else if (part.is_object()) {
        if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) text = &t->as_string();
      }
      if (!text) continue;
      if (!first) out += "\n";
      out.append(text->data(), text->size());
      first = false;
    }
    return out;
  }
  return veltranquist_json::raw_to_string(*content);
}

std::string content_text(const std::optional<DeferredValue>& content) {
  if (!content) return {};
  if (const auto v = content->view(); v.is_string()) return std::string(v.str());
  return content_text(std::optional<boost::json::value>(content->take()));
}

void vq_json_read(veltranquist_json::tag<DeferredValue>, const veltranquist_json::Value& v, DeferredValue& out) {
  out = {&v.document(), v.index()};
}

void vq_json_write(veltranquist_json::Writer& w, const DeferredValue& v) {
  veltranquist_json::write_boost(w, v.take());
}

void vq_json_read(veltranquist_json::tag<TextView>, const veltranquist_json::Value& v, TextView& out) {
  if (!v.is_string()) v.invalid_type("a string");
  out.text = v.str();
}

void vq_json_write(veltranquist_json::Writer& w, const TextView& v) { w.string(v.text); }

void vq_json_read(veltranquist_json::tag<ProbeMessages>, const veltranquist_json::Value& v, ProbeMessages& out) {
  if (!v.is_array()) v.invalid_type("a sequence");
  out = {};
  v.for_each_element([&](const veltranquist_json::Value& e) {
    ProbeMessage m;
    veltranquist_json::read_value(e, m);
    if (is_system(m.role)) {
      // One without content adds no text.
      if (m.content) out.system_contents.push_back(*m.content);
    } else if (!out.first_other) {
      out.first_other = m;
    }
  });
}

std::optional<std::string> PrefixProbe::first_turn(const ProbeMessages& messages) {
  std::string out;
  bool any = false;
  for (const auto& content : messages.system_contents) {
    std::string storage;
    const std::string_view text = content_text_in(content, storage);
    if (text.empty()) continue;
    if (any) out += "\n";
    out += text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> derive_gateway_conversation_id(std::string_view body) {
  auto doc = veltranquist_json::Document::parse(body);
  if (!doc) return std::nullopt;
  return derive_gateway_conversation_id(*doc);
}

std::optional<std::uint64_t> derive_gateway_conversation_id(const veltranquist_json::Document& body) {
  auto probe = veltranquist_json::from_document<PrefixProbe>(body);
  if (!probe) return std::nullopt;
  const ProbeMessages* messages = probe->messages ? &*probe->messages : probe->input ? &*probe->input : nullptr;
  if (!messages) return std::nullopt;
  if (!messages->first_other) return std::nullopt;
  // An agent's requests repeat their conversation's opening, whose system text
  // is put together and hashed a byte at a time: the thread's last opening, as
  // it stood in the body, answers a repeat.
  thread_local OpeningMemo memo;
  const bool keyed = memo.key_of(body, *probe, *messages);
  if (keyed && memo.hit()) return memo.hash;
  const std::uint64_t hash = opening_hash(*probe, *messages);
  if (keyed) memo.keep(hash);
  return hash;
}

SessionContext::SessionContext() : SessionContext(veltranquist_identifiers::SessionId::generate()) {}

SessionContext::SessionContext(veltranquist_identifiers::SessionId id)
    : id_(std::move(id)), instance_(runtime::unique_stamp()) {
  cache_.reserve(64);
}

std::string SessionContext::context_for_prefix(std::uint64_t hash) {
  // An agent's requests repeat one conversation's opening, and every serving
  // thread asks: a repeat on the same thread takes no shared lock.
  struct Memo {
    std::uint64_t instance = 0;
    std::uint64_t hash = 0;
    std::string id;
  };
  thread_local Memo memo;
  if (memo.instance == instance_ && memo.hash == hash) return memo.id;
  std::string id = lookup(hash);
  memo.instance = instance_;
  memo.hash = hash;
  memo.id = id;
  return id;
}

std::string SessionContext::lookup(std::uint64_t hash) {
  std::lock_guard lock(mu_);
  const std::uint64_t stamp = next_stamp_.fetch_add(1);
  if (auto it = cache_.find(hash); it != cache_.end()) {
    it->second.last_used = stamp;
    return it->second.conversation_id;
  }
  if (cache_.size() >= kMaxCached) evict_oldest_half();
  std::string id = veltranquist_identifiers::GatewayConversationId::from_prefix_hash(hash).as_str();
  cache_.emplace(hash, CachedContext{id, stamp});
  return id;
}

void SessionContext::evict_oldest_half() {
  std::vector<std::uint64_t> stamps;
  stamps.reserve(cache_.size());
  for (const auto& [k, v] : cache_) stamps.push_back(v.last_used);
  std::sort(stamps.begin(), stamps.end());
  const std::uint64_t cut = stamps[stamps.size() / 2];
  std::erase_if(cache_, [cut](const auto& entry) { return entry.second.last_used <= cut; });
}

std::size_t SessionContext::cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void SessionContext::touch_activity() { touch_activity_at(std::chrono::system_clock::now()); }

void SessionContext::touch_activity_at(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::uint64_t value = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // Many requests land in one millisecond; the value they would write is there already.
  if (last_activity_ms_.load(std::memory_order_relaxed) != value) last_activity_ms_.store(value);
}

std::optional<std::chrono::system_clock::time_point> SessionContext::last_activity() const {
  const std::uint64_t ms = last_activity_ms_.load();
  if (ms == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace veltranquist_bridge::proxy::session
