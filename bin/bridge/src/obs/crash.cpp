/*
 * Builds the parts of a crash report: its file name, its text, the message inside a caught
 * exception and the calling thread's stack. The functions share no state.
 */
#include <veltranquist_bridge/obs/crash.hpp>

#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/log.hpp>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace veltranquist_bridge::obs::crash {
std::string file_name(std::chrono::system_clock::time_point t) {
  return "bridge-crash-" + format::compact_utc(t) + ".log";
}

std::string report_text(std::string_view location, std::string_view payload, std::string_view backtrace) {
  std::string r = "panic at ";
  r.append(location).append("\npayload: ").append(payload).append("\n\nbacktrace:\n").append(backtrace).append("\n");
  return r;
}

std::string payload_text(std::exception_ptr e) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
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
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are printed then.
    if (names) {
      out.append(names[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  // One block holds the array and its strings, so a single free is enough, and free accepts null.
  std::free(names);
  // report_text adds the closing newline itself.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace veltranquist_bridge::obs::crash
