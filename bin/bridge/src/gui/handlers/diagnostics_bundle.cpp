// The support bundle: one ZIP file of what support needs to understand a problem.
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <ctime>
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
#include <veltranquist_bridge/obs/tracing_init.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>

namespace veltranquist_bridge::gui::handlers::diagnostics_bundle {

namespace {

namespace fs = std::filesystem;

bool is_log_file(std::string_view name) {
  return name.starts_with("bridge.") || name.starts_with("bridge-crash-") || name == "activity.jsonl" ||
         name == "activity.jsonl.1";
}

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
  const auto env = environment::current();
  return obs::tracing_init::resolve_log_dir(basedirs::home_dir(), env ? env->xdg_state_home : std::nullopt,
                                            brand::get().data_dir_name);
}

std::optional<fs::path> output_folder() {
  const auto home = basedirs::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*home / "Desktop", ec)) return *home / "Desktop";
  return *home;
}

// The file's bytes; none when it cannot be read (or does not exist).
std::optional<std::string> read_if_readable(const fs::path& path) {
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

std::expected<std::string, std::string> read_required(const fs::path& path) {
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes) return std::unexpected("read " + path.string() + ": " + bytes.error().message());
  if (!*bytes) return std::unexpected("read " + path.string() + ": no such file");
  return std::move(**bytes);
}

class ZipWriter {
 public:
  ZipWriter(std::uint64_t mtime) : archive_(archive_write_new()), mtime_(static_cast<time_t>(mtime)) {}
  ~ZipWriter() {
    if (archive_) archive_write_free(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  std::expected<void, std::string> open(const fs::path& path) {
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
        archive_write_open_filename(archive_, path.c_str()) != ARCHIVE_OK)
      return failure("create " + path.string());
    return {};
  }

  std::expected<void, std::string> add(const std::string& name, std::string_view bytes) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_mtime(entry.get(), mtime_, 0);
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return failure("add " + name);
    if (!bytes.empty() &&
        archive_write_data(archive_, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
      return failure("write " + name);
    return {};
  }

  std::expected<void, std::string> finish() {
    if (archive_write_close(archive_) != ARCHIVE_OK) return failure("finish archive");
    return {};
  }

 private:
  std::unexpected<std::string> failure(const std::string& what) const {
    const char* text = archive_error_string(archive_);
    return std::unexpected(what + ": " + (text ? text : "archive error"));
  }

  struct archive* archive_;
  time_t mtime_;
};

#define VQ_TRY(expr)                                 \
  if (auto vq_done = (expr); !vq_done) return std::unexpected(std::move(vq_done.error()))

}  // namespace

std::vector<fs::path> feedback_outboxes(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (path.extension() != ".json" || path.filename() == "device.json") continue;
    out.push_back(path);
  }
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
  const std::pair<std::string, std::optional<fs::path>> records[] = {
      {"bridge-proxy.json", proxy::portfile::portfile_path()},
      {"bridge-install.id", proxy::identity::install_id_path()},
      {"last-sync.json", metadata ? std::optional(*metadata / std::string(last_sync::kFileName)) : std::nullopt},
  };
  for (const auto& [name, record] : records) {
    if (!record) continue;
    if (auto bytes = read_if_readable(*record)) VQ_TRY(zip.add(name, *bytes));
  }

  if (auto feedback = feedback::credentials::metadata_root()) {
    const auto outboxes = feedback_outboxes(*feedback);
    for (std::size_t i = 0; i < outboxes.size(); ++i) {
      auto bytes = read_required(outboxes[i]);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      VQ_TRY(zip.add("feedback-outbox-" + std::to_string(i) + ".json", *bytes));
    }
  }

  if (auto config = config::redaction::redacted_config()) VQ_TRY(zip.add("config.redacted.toml", *config));

  VQ_TRY(zip.finish());
  return path;
}

}  // namespace veltranquist_bridge::gui::handlers::diagnostics_bundle

#undef VQ_TRY
