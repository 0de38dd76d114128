// The tick's drive step: the page's drive status, the tray's Drive line and
// the notifications of conflicts, editors and the drive's notices.
#include <veltranquist_bridge/gui/app.hpp>

#include <algorithm>
#include <vector>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/notice.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/wire/drive.hpp>

namespace veltranquist_bridge::gui::app {

// Builds the tray's Drive line by appending the text of the status code to "tray-drive-" and
// translating the result, so the translations need an entry for each code that can occur. With an
// editing count of 2, the translated line becomes the `line` argument of "tray-editing-count",
// next to a count of 2.
std::string drive_line_text(const drive::status::DriveStatus& status) {
  const auto code = wire::drive::code_of(status);
  const std::string key = std::string("tray-drive-").append(verdict::to_text(code));
  auto line = i18n::t(key);
  if (const auto editing = status.editing_count(); editing > 0) {
    return i18n::t_args("tray-editing-count", {{"line", line}, {"count", editing}});
  }
  return line;
}

void GuiApp::tick_drive() {
  if (!drive_watch_ || !drive_watch_->has_changed()) return;
  // The change is taken before the snapshot is read; in the other order, a change landing between
  // the two could be marked as seen without being shown.
  drive_watch_->borrow_and_update();
  const auto status = context_->drive().snapshot();
  if (!status) return;

  emit::emit(*this, "drive.changed", wire::drive::DriveStatusPayload::from(*status));
  if (auto& shown = tray()) tray::set_drive_line(*shown, drive_line_text(*status));

  if (!status->conflicts.empty()) {
    const auto& last = status->conflicts.back();
    notify_once(Signal::DriveConflict, i18n::t("drive-conflict-title"),
                i18n::t_args("drive-conflict-body", {{"path", last.path}, {"sibling", last.sibling}}));
  } else {
    clear_signal(Signal::DriveConflict);
  }

  if (const auto editing = status->editing_count(); editing > 0) {
    notify_once(Signal::DriveEditors, i18n::t("drive-editor-title"),
                i18n::t_args("drive-editor-body", {{"count", editing}}));
  } else {
    clear_signal(Signal::DriveEditors);
  }

  for (const auto& notice : status->notices) {
    // Numbers up to the last one handled are skipped: with `last_drive_notice_` at 7, notices 7, 8
    // and 9 give two notifications, and the mark then moves to 9.
    if (notice.seq <= last_drive_notice_) continue;
    const auto text = drive::notice::notice_text(*status, notice);
    std::vector<i18n::Arg> args;
    args.reserve(text.args.size());
    for (const auto& [name, value] : text.args) args.emplace_back(name, value);
    if (desktop_) window::notify_user(*desktop_, i18n::t_args(text.title_key, args), i18n::t_args(text.body_key, args));
  }
  // The mark moves even when there is no desktop to notify, so those notices are not shown later;
  // `max` keeps it from falling back.
  if (!status->notices.empty()) last_drive_notice_ = std::max(last_drive_notice_, status->notices.back().seq);
}

}  // namespace veltranquist_bridge::gui::app
