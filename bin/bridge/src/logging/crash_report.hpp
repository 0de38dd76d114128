#pragma once
// The crash report on disk: above fsutil, which writes it, while the report's
// text stays in obs for everything that only needs an exception's text.
#include <filesystem>
#include <optional>

#include <veltranquist_bridge/obs/crash.hpp>
#include <veltranquist_bridge/obs/writer.hpp>

namespace veltranquist_bridge::obs::crash {

// Persists the report in `log_dir` (when known), logs the "bridge panicked" event
// and copies the report to `err`. Returns the report's path when it was written.
std::optional<std::filesystem::path> report(const std::optional<std::filesystem::path>& log_dir,
                                            const Incident& incident, writer::LineSink& err);

}  // namespace veltranquist_bridge::obs::crash
