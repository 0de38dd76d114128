#include <veltranquist_bridge/obs/crash.hpp>

#include <veltranquist_bridge/fsutil.hpp>

#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/log.hpp>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace veltranquist_bridge::obs::crash {
namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::obs::crash";


}  // namespace

std::string file_name(std::chrono::system_clock::time_point t) {
  return "bridge-crash-" + format::compact_utc(t) + ".log";
}

std::string report_text(std::string_view location, std::string_view payload, std::string_view backtrace) {
  std::string r = "panic at ";
  r.append(location).append("\npayload: ").append(payload).append("\n\nbacktrace:\n").append(backtrace).append("\n");
  return r;
}

std::string payload_text(std::exception_ptr e) {
  if (!e) return "<non-string panic payload>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<non-string panic payload>";
  } catch (...) {
    return "<non-string panic payload>";
  }
}

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out.append("  ").append(std::to_string(i)).append(": ");
    if (names) {
      out.append(names[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  std::free(names);
  if (!out.empty()) out.pop_back();
  return out;
}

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
