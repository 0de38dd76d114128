#pragma once
#include <cstdint>
#include <span>

namespace veltranquist_bridge::ed25519 {

// Whether 32 bytes decompress to a point of the Ed25519 curve (the check a
// signature library runs when it reads a public key).
bool is_valid_public_key(std::span<const std::uint8_t, 32> key);

}  // namespace veltranquist_bridge::ed25519
