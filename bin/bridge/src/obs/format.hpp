#pragma once
// The two line layouts of the log: the bridge's text line and JSON lines.
#include <veltranquist_bridge/obs/log.hpp>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace veltranquist_bridge::obs::format {

using TimePoint = std::chrono::system_clock::time_point;

// 2026-10-28T08:11:06.099Z
std::string rfc3339_millis(TimePoint t);
// 2026-10-28T08:11:06.099123Z
std::string rfc3339_micros(TimePoint t);
// 2026-10-28
std::string utc_date(TimePoint t);
// 20261028T081106Z
std::string compact_utc(TimePoint t);

// A message that arrives in its quoted debug form is shown bare.
std::string_view strip_debug_quotes(std::string_view message);

// "{ts} [{slug}] {LEVEL} {message} {k=v ...}\n"; the field part is left out
// when there are no fields.
std::string text_line(TimePoint t, std::string_view slug, Level level, std::string_view message,
                      std::span<const Field> fields);

// {"timestamp":...,"level":"INFO","message":...,<fields>,"target":...}\n
std::string json_line(TimePoint t, Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields);

// Appends `s` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace veltranquist_bridge::obs::format
