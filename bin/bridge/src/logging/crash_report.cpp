/*
 * Renders an incident to text once and gives that same text to the file and to the caller's sink,
 * with an error event in between. A failed file write does not stop the other two outputs.
 */
#include <veltranquist_bridge/logging/crash_report.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::obs::crash {
namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::obs::crash";

}  // namespace

std::optional<std::filesystem::path> report(const std::optional<std::filesystem::path>& log_dir,
                                            const Incident& incident, writer::LineSink& err) {
  std::string text = report_text(incident.location, incident.payload, incident.backtrace);
  std::optional<std::filesystem::path> written;
  if (log_dir) {
    auto path = *log_dir / file_name(incident.when);
    if (auto r = fsutil::atomic_write_0600(path, text); !r) {
      err.write("cannot persist crash report " + path.string() + ": " + r.error().message() + "\n");
    } else {
      written = path;
    }
    // The event names the path even when the write above failed; only the returned optional tells
    // the caller whether the report was written.
    emit(Level::Error, kTarget, "bridge panicked",
         {{"crash_log", path.string()}, {"location", incident.location}, {"payload", incident.payload}});
  } else {
    emit(Level::Error, kTarget, "bridge panicked (no log dir available)",
         {{"location", incident.location}, {"payload", incident.payload}});
  }
  err.write(text + "\n");
  return written;
}

}  // namespace veltranquist_bridge::obs::crash
