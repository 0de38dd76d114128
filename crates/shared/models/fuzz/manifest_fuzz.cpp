// libFuzzer entry: any bytes as a manifest payload. Reading must fail cleanly or give a
// manifest whose derived texts can be produced; nothing may crash or leak.
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest/decode.hpp>

#include <veltranquist_identifiers/unicode.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace mf = veltranquist_models::bridge::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto manifest = veltranquist_json::from_str<mf::SignedManifest>(text)) {
    for (const auto& skill : manifest->skills) (void)skill.passthrough_frontmatter();
    (void)mf::entries::opencode_rules(manifest->rules);
    if (manifest->user) (void)mf::write_user_info(*manifest->user);
  }
  (void)mf::decode::decode_payload(text, "0.74.0");

  // The stored envelope must give back the exact payload. JSON text is UTF-8, so
  // a byte of the payload that is part of no character comes back as U+FFFD
  // (a payload read from the gateway's JSON never holds one).
  mf::SignedManifestEnvelope envelope{std::string(text), veltranquist_models::bridge::ids::ManifestSignature("sig")};
  auto back = veltranquist_json::from_str<mf::SignedManifestEnvelope>(mf::write_envelope(envelope));
  if (back && back->payload != veltranquist_identifiers::unicode::utf8_lossy(envelope.payload)) std::abort();
  return 0;
}
