/*
 * Turns a pasted text into a sign-in code, or into the reason why it holds none. extract_code
 * drives the work: it strips terminal noise, trims, then looks for a "--code" flag, a URL query
 * and finally a lone word. The helpers step through the text with next_char, so cuts fall between
 * whole UTF-8 characters. No state is kept between calls; the views that the internal helpers
 * return point into their argument and must not outlive it.
 */
#include <veltranquist_bridge/cli/login/pasted_code.hpp>

#include <cstdint>
#include <vector>

#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::cli::login::pasted_code {

namespace {

// One UTF-8 character: its code point and its length (a broken byte counts as one,
// as the Latin-1 character of its value).
std::pair<std::uint32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  namespace unicode = veltranquist_identifiers::unicode;
  // The index must lie inside the text, since a broken byte is read directly. The length returned
  // moves the callers' loops forward.
  const auto seq = unicode::decode_utf8(s, i, unicode::Utf8Policy::Lenient);
  if (!seq.valid) return {static_cast<unsigned char>(s[i]), 1};
  return {seq.scalar, seq.length};
}

bool is_space_cp(std::uint32_t cp) {
  return veltranquist_identifiers::unicode::is_white_space(static_cast<char32_t>(cp));
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto [cp, len] = next_char(s, b);
    if (!is_space_cp(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character. For a
    // trailing em space, E2 80 83, it goes from 83 over 80 to E2, and all three bytes are dropped
    // together.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = next_char(s, start);
    if (!is_space_cp(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Splits at runs of white space without yielding empty words: " a  b" gives "a" and "b". While no
// word is open, start is npos.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [cp, len] = next_char(s, i);
    if (is_space_cp(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string PastedCodeError::message() const {
  struct V {
    std::string operator()(const Empty&) const { return "nothing pasted"; }
    std::string operator()(const CommandWithoutCode&) const {
      return "that looks like a command but carries no `--code` \u2014 paste just the code, or the whole command the "
             "page displayed";
    }
    std::string operator()(const NotApproved& e) const { return "the sign-in was not approved (" + e.error + ")"; }
    std::string operator()(const UrlWithoutCode&) const {
      return "that URL carries no `code` parameter \u2014 paste the code the page displayed";
    }
  };
  return std::visit(V{}, cause);
}

std::string strip_terminal_noise(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = next_char(text, i);
    if (cp == 0x1B) {
      i += len;
      // An escape character at the very end has nothing after it to skip, and is dropped alone.
      if (i >= text.size()) break;
      auto [next, next_len] = next_char(text, i);
      i += next_len;
      // After any other character only that one is dropped with the escape.
      if (next == '[') {
        // A control sequence runs up to and including its final byte.
        while (i < text.size()) {
          auto [c, l] = next_char(text, i);
          i += l;
          // Digits and semicolons lie below 0x40 and are skipped, so ESC "[31mabc" ends at "m" and
          // leaves "abc". A sequence that never ends swallows the rest of the text.
          if (c >= 0x40 && c <= 0x7E) break;
        }
      }
      continue;
    }
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // These controls count as white space and stay, so that words on separate lines do not run
    // together.
    const bool keep_ws = cp == '\t' || cp == '\n' || cp == 0x0B || cp == 0x0C || cp == '\r' || cp == 0x85;
    if (!control || keep_ws) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::string> code_after_flag(std::string_view text) {
  const auto ws = words(text);
  for (std::size_t i = 0; i < ws.size(); ++i) {
    if (ws[i].starts_with("--code=")) {
      // Seven is the length of "--code=", so "--code=abc" gives "abc". An empty value ends the
      // search.
      const auto rest = ws[i].substr(7);
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    if (ws[i] == "--code") {
      if (i + 1 >= ws.size()) return std::nullopt;
      return std::string(ws[i + 1]);
    }
  }
  return std::nullopt;
}

std::expected<std::string, PastedCodeError> extract_code(std::string_view pasted) {
  const std::string cleaned = strip_terminal_noise(pasted);
  const std::string_view text = trim(cleaned);
  if (text.empty()) return std::unexpected(PastedCodeError{PastedCodeError::Empty{}});
  // Tried before the URL test, so a command that also contains a "?" in another argument still
  // yields its code. A flag without a value falls through to the checks below.
  if (auto code = code_after_flag(text)) return *code;
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    std::string_view query = text.substr(q + 1);
    // Parameters are read from left to right, and the first non-empty "code" or any "error"
    // decides. An empty "code=" is passed over.
    while (true) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (pair.starts_with("code=")) {
        // Cuts off a fragment: in "code=abc#top" the "#" is at 8, and 8 - 5 leaves the three
        // characters "abc". The value is returned as written, without percent-decoding.
        const std::string_view value =
            pair.substr(5, pair.find('#') == std::string_view::npos ? std::string_view::npos : pair.find('#') - 5);
        if (!value.empty()) return std::string(value);
      } else if (pair.starts_with("error=")) {
        return std::unexpected(PastedCodeError{PastedCodeError::NotApproved{std::string(pair.substr(6))}});
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return std::unexpected(PastedCodeError{PastedCodeError::UrlWithoutCode{}});
  }
  // A single word is taken as the bare code; several words without a usable flag are treated as a
  // command.
  if (words(text).size() == 1) return std::string(text);
  return std::unexpected(PastedCodeError{PastedCodeError::CommandWithoutCode{}});
}

}  // namespace veltranquist_bridge::cli::login::pasted_code
