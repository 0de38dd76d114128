#include <veltranquist_bridge/proxy/usage_reader.hpp>

#include <array>
#include <cstring>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::proxy::usage {

namespace {

// What a member's value must be.
enum class Want : std::uint8_t { Usage, Message, Type, Model, Count };
struct Member {
  std::string_view key;
  Want want;
  bool required;
  std::int8_t count = -1;  // Count: 0 input, 1 output, else only checked
};

// Reads the few members the tap needs straight from the parser's events,
// building nothing else. The shapes are those of the records the answers are
// declared as: an object of the named members (unknown ones passed over, a
// repeated one refused, a required one missing refused), or an array of the
// members' values in their order; null stands for an optional member left out.
class UsageReader {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  enum class Mode : std::uint8_t { Answer, Event };

  static constexpr std::array<Member, 2> kAnswer{{{"usage", Want::Usage, true}, {"model", Want::Model, false}}};
  static constexpr std::array<Member, 3> kEvent{
      {{"type", Want::Type, true}, {"message", Want::Message, false}, {"usage", Want::Usage, false}}};
  static constexpr std::array<Member, 2> kMessage{{{"usage", Want::Usage, true}, {"model", Want::Model, false}}};
  static constexpr std::array<Member, 4> kUsage{{{"input_tokens", Want::Count, false, 0},
                                                 {"output_tokens", Want::Count, false, 1},
                                                 {"cache_read_input_tokens", Want::Count, false, 2},
                                                 {"cache_creation_input_tokens", Want::Count, false, 3}}};

  explicit UsageReader(Mode mode) : mode_(mode) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) { return open(false, ec); }
  bool on_array_begin(boost::system::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return close(ec); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.add(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    text_.add(s);
    Frame& f = frames_[depth_ - 1];
    f.pending = -1;
    for (std::size_t i = 0; i < f.size; ++i) {
      if (!text_.is(f.members[i].key)) continue;
      if (f.seen & (1u << i)) return refuse(ec);  // a member given twice
      f.seen |= static_cast<std::uint8_t>(1u << i);
      f.pending = static_cast<std::int8_t>(i);
      break;
    }
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.add(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    text_.add(s);
    const Member* m = nullptr;
    if (!value(m, ec)) return false;
    bool ok = true;
    if (m) {
      if (m->want == Want::Type) {
        start_ = text_.is("message_start");
        delta_ = text_.is("message_delta");
      } else {
        ok = m->want == Want::Model;
      }
    }
    text_.clear();
    return ok || refuse(ec);
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (v < 0) return scalar(ec);
    return count(static_cast<std::uint64_t>(v), ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code& ec) { return count(v, ec); }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
  bool on_null(boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    const Member* m = nullptr;
    if (!value(m, ec)) return false;
    return !m || !m->required || refuse(ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  std::optional<UsageCounts> result() const {
    if (mode_ == Mode::Answer) return top_;
    if (start_ && message_) return nested_;
    if (delta_ && usage_) return top_;
    return std::nullopt;
  }

 private:
  // A key or string, decoded, as far as the longest name it is compared with.
  struct Text {
    std::array<char, 32> bytes{};
    std::size_t size = 0;
    bool longer = false;
    void add(boost::json::string_view s) {
      if (longer || s.size() > bytes.size() - size) {
        longer = true;
        return;
      }
      std::memcpy(bytes.data() + size, s.data(), s.size());
      size += s.size();
    }
    bool is(std::string_view name) const { return !longer && std::string_view(bytes.data(), size) == name; }
    void clear() {
      size = 0;
      longer = false;
    }
  };

  struct Frame {
    const Member* members = nullptr;
    std::size_t size = 0;
    UsageCounts* counts = nullptr;  // a usage object: where its counts go
    bool array = false;
    std::uint8_t seen = 0;
    std::uint32_t index = 0;  // an array: its next element
    std::int8_t pending = -1;
  };

  template <std::size_t N>
  void push(const std::array<Member, N>& members, bool array, UsageCounts* counts) {
    frames_[depth_++] = Frame{members.data(), N, counts, array};
  }

  bool refuse(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // The member the next value is for (none: passed over); false when the
  // value has no place at all.
  bool value(const Member*& m, boost::system::error_code& ec) {
    m = nullptr;
    if (depth_ == 0) return refuse(ec);  // the answer itself is no object or array
    Frame& f = frames_[depth_ - 1];
    if (f.array) {
      if (f.index >= f.size) return refuse(ec);  // more values than members
      m = &f.members[f.index++];
    } else if (f.pending >= 0) {
      m = &f.members[static_cast<std::size_t>(f.pending)];
      f.pending = -1;
    }
    return true;
  }

  bool open(bool array, boost::system::error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (mode_ == Mode::Answer)
        push(kAnswer, array, nullptr);
      else
        push(kEvent, array, nullptr);
      return true;
    }
    const Member* m = nullptr;
    if (!value(m, ec)) return false;
    if (!m) {
      skip_ = 1;
      return true;
    }
    if (m->want == Want::Usage) {
      // In a message, its own usage; else the answer's or the event's.
      const bool nested = frames_[depth_ - 1].members == kMessage.data();
      if (!nested) usage_ = true;
      push(kUsage, array, nested ? &nested_ : &top_);
      return true;
    }
    if (m->want == Want::Message) {
      message_ = true;
      push(kMessage, array, nullptr);
      return true;
    }
    return refuse(ec);
  }

  bool close(boost::system::error_code& ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame& f = frames_[--depth_];
    for (std::size_t i = 0; i < f.size; ++i) {
      if (!f.members[i].required) continue;
      if (f.array ? i >= f.index : !(f.seen & (1u << i))) return refuse(ec);
    }
    return true;
  }

  bool count(std::uint64_t v, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    const Member* m = nullptr;
    if (!value(m, ec)) return false;
    if (!m) return true;
    if (m->want != Want::Count) return refuse(ec);
    UsageCounts& out = *frames_[depth_ - 1].counts;
    if (m->count == 0) out.input = v;
    if (m->count == 1) out.output = v;
    return true;
  }

  // A value no member wants but where one may be passed over.
  bool scalar(boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    const Member* m = nullptr;
    if (!value(m, ec)) return false;
    return !m || refuse(ec);
  }

  Mode mode_;
  std::array<Frame, 3> frames_{};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // containers open inside a value passed over
  Text text_;
  UsageCounts top_;
  UsageCounts nested_;
  bool usage_ = false;    // the event's own usage is there
  bool message_ = false;  // the event's message is there
  bool start_ = false;
  bool delta_ = false;
};

// Exactly one JSON value followed by nothing but white space, read as `mode`.
std::optional<UsageCounts> read_usage(std::string_view text, UsageReader::Mode mode) {
  if (text.size() >= (1u << 28) - 1) return std::nullopt;
  boost::json::parse_options po;
  po.max_depth = 128;
  boost::json::basic_parser<UsageReader> parser(po, mode);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = consumed; i < text.size(); ++i)
    if (!veltranquist_json::is_white_space(text[i])) return std::nullopt;
  return parser.handler().result();
}

}  // namespace

std::optional<UsageCounts> answer_usage(std::string_view text) { return read_usage(text, UsageReader::Mode::Answer); }

std::optional<UsageCounts> event_usage(std::string_view payload) {
  return read_usage(payload, UsageReader::Mode::Event);
}

}  // namespace veltranquist_bridge::proxy::usage
