#pragma once
// Console output and the diagnostic channel.
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/codec.hpp>

#include <optional>
#include <string_view>
#include <system_error>

namespace veltranquist_bridge::stdio {

void print_str(std::string_view text);
void print_line(std::string_view text);
void eprint_str(std::string_view text);
void eprint_line(std::string_view text);

// The error of the first write to standard output that failed, if one did: a
// command whose output was lost must not end as a success.
std::optional<std::error_code> stdout_failure();

// Fills a closed standard descriptor (0, 1 or 2) with /dev/null opened the
// wrong way round, so that it still fails as closed but the next file opened
// cannot take its number: a token written to a closed standard output went
// into the log file, and the command ended as a success.
void hold_standard_descriptors();

// A warning-level log event whose message is `text`; the log set-up decides
// whether it also reaches standard error.
void diag(std::string_view text);

// Writes already-serialised compact JSON and a newline to standard output and
// flushes, all under one lock of the stream, so lines never interleave.
[[nodiscard]] fsutil::IoResult<> emit_json_text(std::string_view compact_json);

// A record as one compact JSON line on standard output (machine-readable output).
template <class T>
[[nodiscard]] fsutil::IoResult<> emit_json(const T& record) {
  return emit_json_text(veltranquist_json::to_string(record));
}

}  // namespace veltranquist_bridge::stdio
