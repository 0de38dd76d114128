/*
 * Keeps small JSON marker files in the metadata folder and reads them back. `write` turns the
 * run's state into a record and passes a serializing callback to `write_sentinel`, which finds the
 * path, makes the folder and replaces the file; `read` takes the text from `read_sentinel` and
 * decodes it. The tray notice bypasses both helpers, because its file's existence is the whole
 * message.
 */
#include <veltranquist_bridge/gui/first_run/record.hpp>

#include <fcntl.h>

#include <system_error>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/bootstrap.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::gui::first_run::record {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::first_run::record";

// Only builds the path: neither the folder nor the file need exist, so writers create the parent
// themselves.
std::optional<std::filesystem::path> metadata_file(std::string_view name) {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

}  // namespace

void vq_json_write(veltranquist_json::Writer& w, const StoredHostId& id) {
  if (const auto* kind = std::get_if<HostKind>(&id.value)) {
    w.string(veltranquist_models::bridge::host::as_str(*kind));
  } else {
    // Text kept from an unknown host goes out unchanged, so reading and rewriting a record does
    // not lose it.
    w.string(std::get<std::string>(id.value));
  }
}

void vq_json_read(veltranquist_json::tag<StoredHostId>, const veltranquist_json::Value& v, StoredHostId& out) {
  if (!v.is_string()) v.fail("data did not match any variant of untagged enum StoredHostId");
  if (auto kind = veltranquist_models::bridge::host::from_str(v.str())) {
    out.value = *kind;
  } else {
    out.value = std::string(v.str());
  }
}

std::vector<HostOutcome> FirstRunRecord::known_host_outcomes() const {
  std::vector<HostOutcome> out;
  for (const auto& h : hosts) {
    // Entries whose id stayed text are skipped, so the result can be shorter than `hosts`.
    if (const auto* kind = std::get_if<HostKind>(&h.host_id.value)) out.push_back({*kind, h.status, h.error});
  }
  return out;
}

std::string completed_at_text(std::chrono::system_clock::time_point t) {
  std::string text = install::bootstrap::install_time(t);
  // Relies on `install_time` ending in a one-character zone: "10:00:00.123Z" becomes
  // "10:00:00.123" and then "10:00:00.123+00:00". With another ending this would cut into the
  // time.
  text.pop_back();  // "Z"
  return text + "+00:00";
}

void write_sentinel(std::string_view name, const std::function<std::optional<std::string>()>& serialize,
                    const SentinelWarnings& warnings) {
  const auto path = metadata_file(name);
  if (!path) {
    obs::warn(kTarget, warnings.no_metadata_dir);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    obs::warn(kTarget, warnings.parent_mkdir, {{"dir", path->parent_path().string()}, {"error", ec.message()}});
    return;
  }
  // Serialized before the file is opened, because O_TRUNC empties it: when this step fails, the
  // earlier record is still whole.
  const auto bytes = serialize();
  if (!bytes) {
    obs::warn(kTarget, warnings.serialize);
    return;
  }
  auto file = fsutil::File::open(*path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // An open error is put into the same result type as a write error, so the single check below
  // reports open, write and close failures alike. The close result counts too, since a system may
  // report a write failure only then.
  auto written = file ? file->write_all(*bytes) : fsutil::IoResult<>(std::unexpected(file.error()));
  if (written) written = file->close();
  if (!written) obs::warn(kTarget, warnings.write, {{"path", path->string()}, {"error", written.error().message()}});
}

std::optional<std::string> read_sentinel(std::string_view name) {
  const auto path = metadata_file(name);
  if (!path) return std::nullopt;
  // Two layers: the outer one fails on a read error, the inner one is empty when there is no file.
  // Both become none.
  auto text = fsutil::read_optional(*path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

void write(const FirstRunState& state) {
  write_sentinel(kFirstRunFile,
                 [&state]() -> std::optional<std::string> {
                   FirstRunRecord record{completed_at_text(std::chrono::system_clock::now()),
                                         std::string(brand::get().version),
                                         {},
                                         state.sync == StepStatus::Done};
                   // `hosts` starts empty in the initializer above and is filled here in the run's
                   // order.
                   for (const auto& h : state.hosts) record.hosts.push_back({{h.host}, h.status, h.error});
                   try {
                     return veltranquist_json::to_string_pretty(record);
                   } catch (const std::exception&) {
                     return std::nullopt;
                   }
                 },
                 {"no metadata dir; first-run sentinel not written", "first-run: sentinel parent mkdir failed",
                  "first-run: sentinel serialize failed", "first-run: sentinel write failed"});
}

std::optional<FirstRunRecord> read() {
  const auto text = read_sentinel(kFirstRunFile);
  if (!text) return std::nullopt;
  auto record = veltranquist_json::from_str<FirstRunRecord>(*text);
  if (!record) {
    // `on_login_finished` takes none as "no finished run", so a corrupt file leads to a new
    // first-use run at the next sign-in unless one is already active.
    obs::warn(kTarget, "first-run sentinel is corrupt; treating as absent", {{"error", record.error().message()}});
    return std::nullopt;
  }
  return std::move(*record);
}

bool tray_notice_shown() {
  const auto path = metadata_file(kTrayNoticeFile);
  if (!path) return false;
  std::error_code ec;
  // The link itself is examined, so even a dangling one counts. Other errors yield a type that is
  // not `not_found` either, which is why `ec` must also be clear.
  return std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void mark_tray_notice_shown() {
  const auto path = metadata_file(kTrayNoticeFile);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    obs::debug(kTarget, "tray-notice sentinel parent mkdir failed", {{"error", ec.message()}});
    return;
  }
  auto file = fsutil::File::open(*path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // `tray_notice_shown` does not look at the content; the braces just keep the file valid JSON.
  auto written = file ? file->write_all("{}") : fsutil::IoResult<>(std::unexpected(file.error()));
  if (written) written = file->close();
  if (!written) obs::debug(kTarget, "tray-notice sentinel write failed", {{"error", written.error().message()}});
}

}  // namespace veltranquist_bridge::gui::first_run::record
