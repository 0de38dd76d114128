// The verdict types are header-only; this unit checks the tables at compile time.
#include <veltranquist_bridge/verdict.hpp>

namespace veltranquist_bridge::verdict {

static_assert(Tone::worst(Tone::Probing, Tone::Unknown) == Tone::Probing);
static_assert(Tone::fold({}, Tone::Warn) == Tone::Warn);
static_assert(Tone::fold({Tone::Ok}, Tone::Warn) == Tone::Ok);
static_assert(to_text(ProxyProbeState::HttpError) == "http-error");
static_assert(from_text<McpAuthState>("protocol-error") == McpAuthState::ProtocolError);

}  // namespace veltranquist_bridge::verdict
