// libFuzzer target for the reader of the gateway's event stream: the frames
// must not depend on where the chunks end, and must be those of a plain
// line-by-line reading of the whole decoded text. The first byte picks the
// chunk sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/proxy/comms/events.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace {

namespace ev = veltranquist_bridge::proxy::comms::events;
using Frames = std::vector<std::string>;

// Lines end at CR LF, LF or CR; a blank line hands on the event's "data: " lines.
Frames by_lines(std::string_view bytes) {
  const std::string text = veltranquist_identifiers::unicode::utf8_lossy(bytes);
  Frames frames, data;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      line.push_back(c);
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (line.empty()) {
      frames.insert(frames.end(), data.begin(), data.end());
      data.clear();
    } else if (line.starts_with("data: ")) {
      data.push_back(line.substr(6));
    }
    line.clear();
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  Frames whole;
  ev::EventReader one;
  (void)one.feed(text, whole);

  // Chunks of 1 to 8 bytes, in a sequence the first byte seeds.
  Frames split;
  ev::EventReader many;
  std::uint32_t state = data[0] * 2654435761u + 1;
  for (std::size_t at = 0; at < text.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 8, text.size() - at);
    (void)many.feed(text.substr(at, n), split);
    at += n;
  }
  if (split != whole) std::abort();
  if (whole != by_lines(text)) std::abort();
  return 0;
}
