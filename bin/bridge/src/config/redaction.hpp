#pragma once
// The configuration file rendered with every sensitive value hidden, for
// diagnostics a user may send to somebody else.
#include <optional>
#include <string>
#include <string_view>

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace veltranquist_bridge::config::redaction {

inline constexpr std::string_view kReplacement = "***REDACTED***";

// True when the lower-cased key contains any of the needles ("secret",
// "credential", "auth", "pat", "token", "password", "key", "pubkey", "session").
bool is_sensitive_key(std::string_view key);

// Replaces, in place, every value under a sensitive key by the replacement text.
void redact(toml::node& value);

// Redacted rendering of the configuration file; nullopt when it cannot be read
// or parsed (a missing file included).
std::optional<std::string> redacted_config();

// The same for given text (used by redacted_config).
std::optional<std::string> redacted_text(std::string_view text);

}  // namespace veltranquist_bridge::config::redaction
