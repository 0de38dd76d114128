#pragma once
// Command bodies by word. Bodies of subsystems this build does not carry yet
// answer that they are not available, with status 1.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli::commands {

using Args = std::vector<std::string>;

// No word, or `run`: print the gateway bearer as a token envelope.
std::uint8_t run_default(const std::shared_ptr<BridgeContext>& ctx, const Args& args);

// The desktop application on the main thread until it quits.
std::uint8_t gui_run(const std::shared_ptr<BridgeContext>& ctx);

// The body of a known command word; nullopt for a word with no body.
std::optional<std::uint8_t> run_command(std::string_view word, const std::shared_ptr<BridgeContext>& ctx,
                                        const Args& args);

}  // namespace veltranquist_bridge::cli::commands
