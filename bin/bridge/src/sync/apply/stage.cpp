// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/stage.hpp>

#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/archive.hpp>
#include <veltranquist_bridge/sync/apply/bounded.hpp>
#include <veltranquist_bridge/sync/apply/fetch.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>

namespace veltranquist_bridge::sync::apply::stage {

namespace {

using config::cat;
using Path = std::filesystem::path;
using Done = std::expected<void, ApplyError>;

// A folder that already exists counts as success. `action` only labels the error.
std::expected<void, ApplyError> create_dirs(const Path& dir, std::string_view action) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(host_sync::error::io_error(action, dir, fsutil::IoError(ec, ec.message())));
  return {};
}

// Stands for "done" where bounded::run needs a value type to hand to its callback, which void
// cannot be.
struct Unit {};

// Checks all target paths first, then looks up installed copies, and only then fetches, so one bad
// path refuses the plugin before any file is requested.
runtime::Task<std::expected<void, ApplyError>> stage_file_by_file(const StageInputs& in, const PluginEntry& plugin,
                                                                  const Path& stage) {
  if (auto made = create_dirs(stage, "create stage"); !made) co_return std::unexpected(made.error());
  std::vector<Path> targets;
  targets.reserve(plugin.files.size());
  for (const auto& file : plugin.files) {
    auto target = safe_path::join_under(stage, file.path);
    if (!target) co_return std::unexpected(target.error());
    // For "skills/a.md" this creates <stage>/skills, so the fetch finds its parent folder in
    // place.
    if (auto made = create_dirs(target->parent_path(), "create parent"); !made) co_return std::unexpected(made.error());
    targets.push_back(std::move(*target));
  }
  const Path installed_dir = in.plugins_dir / plugin.id.as_str();
  // Filled in the order of plugin.files, as `targets` is; the same index i must mean the same file
  // in all three.
  std::vector<std::optional<std::string>> installed;
  installed.reserve(plugin.files.size());
  for (const auto& file : plugin.files) installed.push_back(fetch::installed_copy(installed_dir, file));

  auto ex = co_await boost::asio::this_coro::executor;
  auto make = [&](std::size_t i) -> runtime::Task<std::expected<Unit, ApplyError>> {
    // The inner lambda captures nothing and takes its inputs by value, so they live in its own
    // coroutine frame. A coroutine that used captures would depend on the closure outliving it.
    // installed[i] is moved out, so make must run once per index.
    return [](StageInputs in, veltranquist_identifiers::PluginId id, fetch::PluginFile file, Path target,
              std::optional<std::string> copy) -> runtime::Task<std::expected<Unit, ApplyError>> {
      auto done = co_await fetch::fetch_one_file(in.rt, in.client, in.bearer, std::move(id), std::move(file),
                                                 std::move(target), std::move(copy));
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return Unit{};
    }(in, plugin.id, plugin.files[i], targets[i], std::move(installed[i]));
  };
  // The null sits where stage_changed passes its cancel token: no token is watched between the
  // files of one plugin.
  auto all = co_await bounded::run<Unit>(
      ex, plugin.files.size(), kFilesAtOnce, make, [](Unit) {}, nullptr);
  if (!all) co_return std::unexpected(std::move(all.error()));
  co_return Done{};
}

}  // namespace

// Takes its arguments by value, so the coroutine owns them while it is suspended. A failure leaves
// the partly filled staging folder behind.
runtime::Task<std::expected<std::string, ApplyError>> stage_one(StageInputs in, PluginEntry plugin) {
  const Path stage = in.staging_dir / plugin.id.as_str();
  if (auto made = create_dirs(stage, "create stage"); !made) co_return std::unexpected(made.error());
  // The answer has three outcomes: an archive to unpack, a conflict that ends this plugin, or
  // anything else, which falls back to single files.
  auto answer = co_await in.client.fetch_plugin_archive(plugin.id, plugin.sha256, in.bearer);
  if (!answer) co_return std::unexpected(ApplyError(ApplyError::PluginFetch{answer.error()}));
  namespace cond = gateway::conditional;
  if (auto* archive = std::get_if<cond::Archive>(&*answer)) {
    std::expected<void, ApplyError> unpacked;
    try {
      // Unpacking runs on the blocking pool so it does not hold up this coroutine's executor. The
      // lambda borrows `archive`, `plugin` and `stage`, which stay in this frame across the await.
      unpacked = co_await runtime::spawn_blocking(
          in.rt, [&] { return archive::extract_verified(archive->bytes, plugin, stage); });
    } catch (const std::exception& e) {
      // An exception from the job becomes an ordinary Io error, so callers have only the expected
      // to check.
      co_return std::unexpected(ApplyError(
          ApplyError::Io{cat("unpack the archive for ", plugin.id.as_str()), fsutil::IoError::other(e.what())}));
    }
    if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));
  } else if (std::holds_alternative<cond::Conflict>(*answer)) {
    // Kept apart from other fetch errors, and without the file-by-file fallback, so that the
    // caller can recognise an outdated manifest.
    co_return std::unexpected(ApplyError(ApplyError::StaleManifest{plugin.id}));
  } else {
    obs::debug("bridge::sync::fetch", "gateway serves no plugin archives; fetching file by file",
               {{"plugin_id", plugin.id.as_str()}});
    auto done = co_await stage_file_by_file(in, plugin, stage);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return plugin.id.as_str();
}

// `changed` is owned here and must not be altered during the run, because make indexes into it as
// slots come free. With ten plugins, four are staged at once; if all four go file by file, up to 4
// x 8 = 32 files are in flight.
runtime::Task<std::expected<bool, ApplyError>> stage_changed(const StageInputs& in, std::vector<PluginEntry> changed,
                                                             const CancelToken& cancel,
                                                             std::function<void(const std::string&)> staged) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto make = [&](std::size_t i) { return stage_one(in, changed[i]); };
  co_return co_await bounded::run<std::string>(
      ex, changed.size(), kPluginsAtOnce, make, [&](std::string id) { staged(id); }, &cancel);
}

}  // namespace veltranquist_bridge::sync::apply::stage
