/*
 * Converts between bytes and Base64 text for two alphabets, with one decoder and one encoder
 * behind four thin public functions that fix the alphabet and the padding rule. Decoding checks
 * length, padding and symbols before it builds any output, then tests the leftover bits at the
 * end.
 */
#include <veltranquist_bridge/base64.hpp>

#include <array>

namespace veltranquist_bridge::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its position in the alphabet, 0 to 63, or to -1 for a byte outside it;
// '=' is in neither alphabet and so also gives -1.
std::array<int, 256> table(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

DecodeError symbol_error(std::string_view what, unsigned char c, std::size_t offset) {
  return {std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + "."};
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                                           std::string_view alphabet, bool padded) {
  // Both tables are built once, on the first call, and only read afterwards.
  static const auto std_table = table(kStd);
  static const auto url_table = table(kUrl);
  const auto& t = alphabet == kStd ? std_table : url_table;

  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) {
      // A stray '=' is reported as a symbol problem, like the usual decoders do.
      for (std::size_t i = 0; i < text.size(); ++i)
        if (t[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=')
          return std::unexpected(symbol_error("Invalid symbol", static_cast<unsigned char>(text[i]), i));
      return std::unexpected(DecodeError{"Invalid input length."});
    }
    std::size_t pads = 0;
    // At most two '=' are taken off. "QQ==" leaves two data symbols, while "Q===" leaves "Q=",
    // whose '=' the next loop reports as invalid padding.
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  } else if (text.size() % 4 == 1) {
    return std::unexpected(DecodeError{"Invalid input length."});
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (t[c] < 0) {
      if (c == '=') return std::unexpected(DecodeError{"Invalid padding"});
      return std::unexpected(symbol_error("Invalid symbol", c, i));
    }
  }
  std::size_t rem = data_len % 4;
  if (rem == 1) return std::unexpected(DecodeError{"Invalid input length."});

  std::vector<std::uint8_t> out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each symbol adds 6 bits and a byte is emitted once 8 are waiting, so at most 12 are pending
  // and older bits may fall off the top of `acc`. "QUI" has values 16, 20, 8: the first two give
  // 65 with 4 bits left, the third gives 66.
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(t[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last symbol that carry no data must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Refusing these keeps one text per value: "QQ==" decodes to the byte 65, but "QR==" would
    // differ only in the unused bits.
    return std::unexpected(
        symbol_error("Invalid last symbol", static_cast<unsigned char>(text[data_len - 1]), data_len - 1));
  }
  return out;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift; a signed char of 0xFF would otherwise
    // spread ones over its neighbours.
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes remain: one gives two symbols, two give three. The byte 65 becomes "QQ", plus
  // "==" when padded.
  if (rest) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DecodeError> decode_standard(std::string_view text) {
  return decode(text, kStd, true);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode_url_no_pad(std::string_view text) {
  return decode(text, kUrl, false);
}
std::string encode_standard(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string encode_url_no_pad(std::string_view bytes) { return encode(bytes, kUrl, false); }

}  // namespace veltranquist_bridge::base64
