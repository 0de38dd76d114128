/*
 * Produces a copy of the configuration text with the values of sensitive keys replaced.
 * redacted_config reads the file and hands it to redacted_text, which parses it, lets redact walk
 * the tree in place and prints the result anew. The output therefore follows the formatter's
 * layout, not the file's.
 */
#include <veltranquist_bridge/config/redaction.hpp>

#include <sstream>

#include <toml++/toml.h>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::config::redaction {

namespace {

// Lower-cases for the needle search. Only ASCII letters and the Kelvin sign
// (U+212A, whose lower case is "k") can turn into needle letters.
std::string fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
        static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      // With the loop's own increment this passes all three bytes, so "to", U+212A, "en" folds to
      // "token".
      i += 2;
      continue;
    }
    out.push_back(veltranquist_identifiers::ascii::to_lower(static_cast<char>(c)));
  }
  return out;
}

}  // namespace

// Matches needles anywhere in the folded key, so "gateway_token" is caught, and so is "path",
// which contains "pat".
bool is_sensitive_key(std::string_view key) {
  static constexpr std::string_view needles[] = {"secret",   "credential", "auth",   "pat",    "token",
                                                 "password", "key",        "pubkey", "session"};
  std::string k = fold(key);
  for (auto n : needles)
    if (k.find(n) != std::string::npos) return true;
  return false;
}

void redact(toml::node& value) {
  if (auto* t = value.as_table()) {
    for (auto&& [k, v] : *t) {
      if (is_sensitive_key(k.str())) {
        // The key already exists, so this replaces its value without adding an entry during the
        // loop. A whole table such as [pat] is replaced, not descended into.
        t->insert_or_assign(k, std::string(kReplacement));
      } else {
        redact(v);
      }
    }
  } else if (auto* a = value.as_array()) {
    // Elements have no key of their own; only tables nested among them can match.
    for (auto& e : *a) redact(e);
  }
}

std::optional<std::string> redacted_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  redact(root);
  try {
    std::ostringstream os;
    os << toml::toml_formatter(root);
    std::string out = os.str();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return out;
  } catch (...) {
    return std::string("# redaction failed\n");
  }
}

std::optional<std::string> redacted_config() {
  auto path = config_path();
  if (!path) return std::nullopt;
  auto text = fsutil::read_optional(*path);
  // A read error and a missing file both give nullopt.
  if (!text || !*text) return std::nullopt;
  return redacted_text(**text);
}

}  // namespace veltranquist_bridge::config::redaction
