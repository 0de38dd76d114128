#pragma once
// The gateway's conditional downloads: the manifest request's constants and
// the plugin archive's answer. The manifest's answer, which holds the whole
// envelope record, is in gateway/manifest_answer.hpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace veltranquist_bridge::gateway::conditional {

// The manifest schema this build reads, sent as "x-bridge-manifest-schema".
inline constexpr std::string_view kManifestSchemaVersion = "2";
// Characters of the body kept in the error of a body that is no envelope.
inline constexpr std::size_t kEnvelopeSnippetChars = 120;

struct Archive {
  std::string bytes;
  bool operator==(const Archive&) const = default;
};
struct NotServed {  // 404: the gateway serves this plugin file by file
  bool operator==(const NotServed&) const = default;
};
struct Conflict {  // 409
  bool operator==(const Conflict&) const = default;
};
using ArchiveResponse = std::variant<Archive, NotServed, Conflict>;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace veltranquist_bridge::gateway::conditional
