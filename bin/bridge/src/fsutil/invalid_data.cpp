/*
 * Pairs the caller's text with the standard `illegal_byte_sequence` code, so malformed content
 * travels as an ordinary `IoError`.
 */
#include <veltranquist_bridge/fsutil/invalid_data.hpp>

#include <system_error>

namespace veltranquist_bridge::fsutil {

IoError invalid_data(std::string text) {
  return IoError(std::make_error_code(std::errc::illegal_byte_sequence), std::move(text));
}

}  // namespace veltranquist_bridge::fsutil
