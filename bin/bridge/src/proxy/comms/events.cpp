#include <veltranquist_bridge/proxy/comms/events.hpp>

#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::proxy::comms::events {

namespace {

constexpr std::string_view kData = "data: ";

// Length of a trailing run that starts a multi-byte character the text does
// not finish (0 when the text ends on a whole character or on invalid bytes).
std::size_t unfinished_tail(std::string_view s) {
  const std::size_t look = s.size() < 3 ? s.size() : 3;
  for (std::size_t back = 1; back <= look; ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for its lead
    const std::size_t need = veltranquist_identifiers::unicode::lead_length(c);
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool EventReader::feed(std::string_view chunk, std::vector<std::string>& frames) {
  std::string bytes = std::move(carry_);
  bytes.append(chunk);
  const std::size_t tail = unfinished_tail(bytes);
  carry_ = bytes.substr(bytes.size() - tail);
  bytes.resize(bytes.size() - tail);
  const std::string text = veltranquist_identifiers::unicode::utf8_lossy(bytes);

  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    line_.append(text, from, i - from);
    from = i + 1;
    // The LF of a CR LF pair that a chunk end split is no line of its own.
    if (c == '\n' && after_cr_ && line_.empty() && i == 0) {
      after_cr_ = false;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      from = i + 1;
      after_cr_ = false;  // the pair is whole: an LF the next chunk starts with is a line
    } else {
      after_cr_ = c == '\r' && i + 1 == text.size();
    }
    end_line(frames);
  }
  if (from < text.size()) {
    line_.append(text, from, std::string::npos);
    after_cr_ = false;
  }
  pending_ = carry_.size() + line_.size();
  for (const auto& d : data_) pending_ += d.size();
  return pending_ <= max_pending_;
}

void EventReader::end_line(std::vector<std::string>& frames) {
  if (line_.empty()) {
    for (auto& d : data_) frames.push_back(std::move(d));
    data_.clear();
    return;
  }
  if (line_.starts_with(kData)) data_.push_back(line_.substr(kData.size()));
  line_.clear();
}

}  // namespace veltranquist_bridge::proxy::comms::events
