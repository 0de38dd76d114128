// The support bundle: one ZIP file of what support needs to understand a problem.
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/redaction.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/diagnostics_state.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>

namespace veltranquist_bridge::gui::handlers::diagnostics_bundle {

namespace {

namespace fs = std::filesystem;

// Builds the support archive in one pass. write_bundle settles the log and output folders, opens a
// ZipWriter on the new file, adds logs, rendered dumps, records, feedback outboxes and the
// redacted configuration, then finishes the archive. Log files are picked by name, so other files
// in that folder stay out. Each entry is held in memory whole, and the writer's running offset
// ties its local header to the directory written at the end. Errors travel as text, and VQ_TRY
// ends the build at the first one.
bool is_log_file(std::string_view name) {
  return name.starts_with("bridge.") || name.starts_with("bridge-crash-") || name == "activity.jsonl" ||
         name == "activity.jsonl.1";
}

// UTC, so the name does not depend on the local time zone: 1700000000 gives "20231114T221320Z". It
// holds no colons or spaces, and its 16 characters fit the buffer.
std::string utc_stamp(std::uint64_t now_unix) {
  const auto t = static_cast<std::time_t>(now_unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The folder the log writer uses; resolved the same way when it never started.
std::optional<fs::path> log_folder() {
  if (auto dir = obs::tracing_init::log_dir()) return dir;
  // Without a readable environment the state folder override counts as unset, and the home folder
  // alone decides.
  const auto env = environment::current();
  return obs::tracing_init::resolve_log_dir(basedirs::home_dir(), env ? env->xdg_state_home : std::nullopt,
                                            brand::get().data_dir_name);
}

// Empty only when neither a Desktop nor a home folder is known; write_bundle then stops before it
// creates a file.
std::optional<fs::path> output_folder() {
  if (auto desktop = basedirs::desktop_dir()) return desktop;
  return basedirs::home_dir();
}

// The file's bytes; none when it cannot be read (or does not exist).
std::optional<std::string> read_if_readable(const fs::path& path) {
  // Two layers to unwrap: the outer one fails on a read error, the inner one is empty for a
  // missing file. Optional records treat both alike.
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// For files a folder listing has just named: one that vanished since then is an error here, just
// like a failed read.
std::expected<std::string, std::string> read_required(const fs::path& path) {
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes) return std::unexpected("read " + path.string() + ": " + bytes.error().message());
  if (!*bytes) return std::unexpected("read " + path.string() + ": no such file");
  return std::move(**bytes);
}

// A ZIP archive written entry by entry with deflate: local headers with the
// sizes known up front, then the central directory. No ZIP64: a bundle stays
// far below 4 GiB, and a larger one fails instead of being written wrong.
class ZipWriter {
 public:
  // Packs the time into the two 16-bit DOS fields, which all entries share. Seconds are stored
  // halved, so odd ones round down: 22:13:20 becomes 22<<11 | 13<<5 | 10 = 45482. Years count from
  // 1980, and an earlier year is raised to 1980 because a negative one would spill into the other
  // bits.
  explicit ZipWriter(std::uint64_t now_unix) {
    const auto t = static_cast<std::time_t>(now_unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    dos_time_ = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dos_date_ =
        static_cast<std::uint16_t>(((std::max(tm.tm_year, 80) - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  }

  // Must succeed before add or finish. An existing file of that name is emptied, which happens
  // when two bundles are made within the same second.
  std::expected<void, std::string> open(const fs::path& path) {
    path_ = path;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) return std::unexpected("create " + path.string() + ": " + std::strerror(errno));
    return {};
  }

  // Compresses first, because the local header in front of the data already states the CRC and
  // both sizes.
  std::expected<void, std::string> add(const std::string& name, std::string_view bytes) {
    auto compressed = deflate_raw(bytes);
    if (!compressed) return std::unexpected("compress " + name + ": " + compressed.error());
    // The largest 32-bit value is itself reserved as the ZIP64 marker, hence the >= tests. They
    // come before the narrowing casts into Central, which would otherwise cut a large size
    // silently.
    constexpr std::uint64_t kLimit = 0xFFFFFFFFu;
    if (bytes.size() >= kLimit || compressed->size() >= kLimit || offset_ >= kLimit || name.size() > 0xFFFFu)
      return std::unexpected("add " + name + ": the bundle is too large for a ZIP archive");
    Central c{name,
              static_cast<std::uint32_t>(
                  ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()))),
              static_cast<std::uint32_t>(compressed->size()), static_cast<std::uint32_t>(bytes.size()),
              static_cast<std::uint32_t>(offset_)};
    std::string head;
    put32(head, 0x04034b50);
    put_common(head, c);
    put16(head, 0);
    head += name;
    // The record captured offset_ before this write moves it on, so it points at the entry's local
    // header. It joins the directory only once the write has succeeded.
    if (auto w = write(head + *compressed); !w) return w;
    central_.push_back(std::move(c));
    return {};
  }

  // Call once, after the last add. Readers find entries through the directory written here, so a
  // file without it is not a complete archive.
  std::expected<void, std::string> finish() {
    std::string dir;
    for (const auto& c : central_) {
      put32(dir, 0x02014b50);
      put16(dir, 0x031E);  // made on Unix, ZIP 3.0
      put_common(dir, c);
      // Four empty fields: extra data, comment, disk number and internal attributes.
      put16(dir, 0);
      put16(dir, 0);
      put16(dir, 0);
      put16(dir, 0);
      put32(dir, 0100600u << 16);  // a regular file, private
      put32(dir, c.offset);
      dir += c.name;
    }
    if (central_.size() > 0xFFFFu || offset_ + dir.size() >= 0xFFFFFFFFu)
      return std::unexpected(std::string("finish archive: the bundle is too large for a ZIP archive"));
    // Taken before the write below, which advances offset_ past the directory.
    const auto dir_offset = static_cast<std::uint32_t>(offset_);
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The entry count appears twice, for this disk and for the whole archive; with a single disk
    // they are equal.
    put16(end, static_cast<std::uint16_t>(central_.size()));
    put16(end, static_cast<std::uint16_t>(central_.size()));
    put32(end, static_cast<std::uint32_t>(dir.size()));
    put32(end, dir_offset);
    put16(end, 0);
    if (auto w = write(dir + end); !w) return w;
    // Closing flushes what the stream still buffers, so a full disk may show up only here.
    out_.close();
    if (!out_) return std::unexpected("finish archive: close " + path_.string() + " failed");
    return {};
  }

 private:
  // Flag bit 11: entry names are UTF-8.
  static constexpr std::uint16_t kUtf8Names = 0x0800;

  // What finish needs to repeat about an entry already written; `offset` is where its local header
  // starts.
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };

  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  // Low half first, and put16 writes the low byte first, so 0x04034b50 lands as 50 4B 03 04, the
  // little-endian order ZIP requires on any host.
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }

  // The fields local and central headers share: version needed, flags,
  // method (deflate), time, date, CRC, sizes and the name's length.
  void put_common(std::string& out, const Central& c) const {
    // Version 2.0, the lowest that covers deflate.
    put16(out, 20);
    put16(out, kUtf8Names);
    put16(out, 8);
    put16(out, dos_time_);
    put16(out, dos_date_);
    put32(out, c.crc);
    put32(out, c.compressed);
    put32(out, c.size);
    put16(out, static_cast<std::uint16_t>(c.name.size()));
  }

  static std::expected<std::string, std::string> deflate_raw(std::string_view bytes) {
    z_stream z{};
    // Negative window bits give a raw deflate stream with no zlib header or trailer, as ZIP
    // entries require; 15 is the 32 KiB window.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::unexpected(std::string("deflate init failed"));
    // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream.
    // Empty input also yields a short valid stream.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::deflate(&z, Z_FINISH);
    // Cuts the worst-case buffer down to the bytes produced. The zlib state is then released
    // before the result is checked, so the failure path frees it too.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate failed"));
    return out;
  }

  // All output goes through here, which keeps offset_ equal to the file position; it moves only
  // after a successful write.
  std::expected<void, std::string> write(const std::string& bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return std::unexpected("write " + path_.string() + " failed");
    offset_ += bytes.size();
    return {};
  }

  fs::path path_;
  std::ofstream out_;
  // Wider than the 32-bit fields it feeds, so the limit checks see an oversized archive instead of
  // a wrapped number.
  std::uint64_t offset_ = 0;
  std::vector<Central> central_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
};

// Returns the expression's error from the enclosing function, which must itself return an expected
// with a string error. The variable lives inside the if, so uses can follow one another in one
// scope.
#define VQ_TRY(expr) \
  if (auto vq_done = (expr); !vq_done) return std::unexpected(std::move(vq_done.error()))

}  // namespace

std::vector<fs::path> feedback_outboxes(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop just ends
  // with what it has found. type_ec is separate so that one entry whose type cannot be read is
  // skipped without ending the listing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (path.extension() != ".json" || path.filename() == "device.json") continue;
    out.push_back(path);
  }
  // Directory order is unspecified; sorting keeps the numbers write_bundle gives these files
  // stable.
  std::ranges::sort(out);
  return out;
}

std::expected<fs::path, std::string> write_bundle(BridgeContext& context, std::uint64_t now_unix) {
  const auto logs = log_folder();
  if (!logs) return std::unexpected(std::string("log dir unavailable"));
  const auto folder = output_folder();
  if (!folder) return std::unexpected(std::string("no home dir"));
  const auto path = *folder / (std::string(brand::get().slug) + "-diagnostics-" + utc_stamp(now_unix) + ".zip");

  ZipWriter zip(now_unix);
  VQ_TRY(zip.open(path));

  std::error_code ec;
  // A log folder that cannot be listed adds nothing, but a matching log that cannot be read ends
  // the bundle.
  for (fs::directory_iterator it(*logs, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto name = it->path().filename().string();
    if (!it->is_regular_file(type_ec) || !is_log_file(name)) continue;
    auto bytes = read_required(it->path());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    VQ_TRY(zip.add(name, *bytes));
  }

  VQ_TRY(zip.add("diagnostics.txt", buildinfo::render()));
  VQ_TRY(zip.add("state.txt", diagnostics_state::render(context)));
  VQ_TRY(zip.add("registry.txt", diagnostics_state::registry_section()));

  const auto metadata = config::paths::dirs::bridge_metadata_dir();
  // Entry names come from this table, not from the paths. A record with no known path, or one that
  // cannot be read, is left out without failing the bundle.
  const std::pair<std::string, std::optional<fs::path>> records[] = {
      {"bridge-proxy.json", proxy::portfile::portfile_path()},
      {"bridge-install.id", proxy::identity::install_id_path()},
      {"last-sync.json", metadata ? std::optional(*metadata / std::string(last_sync::kFileName)) : std::nullopt},
  };
  for (const auto& [name, record] : records) {
    if (!record) continue;
    if (auto bytes = read_if_readable(*record)) {
      VQ_TRY(zip.add(name, *bytes));
    }
  }

  if (auto feedback = feedback::credentials::metadata_root()) {
    const auto outboxes = feedback_outboxes(*feedback);
    for (std::size_t i = 0; i < outboxes.size(); ++i) {
      auto bytes = read_required(outboxes[i]);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Numbered by sorted position, so "a.json" and "b.json" become "feedback-outbox-0.json" and
      // "feedback-outbox-1.json" and their own names do not appear.
      VQ_TRY(zip.add("feedback-outbox-" + std::to_string(i) + ".json", *bytes));
    }
  }

  // The configuration enters only in its redacted form; if that cannot be produced, the entry is
  // omitted and no raw copy takes its place.
  if (auto config = config::redaction::redacted_config()) {
    VQ_TRY(zip.add("config.redacted.toml", *config));
  }

  VQ_TRY(zip.finish());
  return path;
}

}  // namespace veltranquist_bridge::gui::handlers::diagnostics_bundle

#undef VQ_TRY
