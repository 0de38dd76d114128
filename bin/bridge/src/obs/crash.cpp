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
namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::obs::crash";

std::error_code last_error() { return {errno, std::generic_category()}; }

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

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  auto tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (::fchmod(fd, 0600) != 0) return fail(last_error());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  ::close(fd);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<std::filesystem::path> report(const std::optional<std::filesystem::path>& log_dir,
                                            const Incident& incident, writer::LineSink& err) {
  std::string text = report_text(incident.location, incident.payload, incident.backtrace);
  std::optional<std::filesystem::path> written;
  if (log_dir) {
    auto path = *log_dir / file_name(incident.when);
    if (auto r = write_private_file(path, text); !r) {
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
