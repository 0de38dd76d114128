/*
 * Turns a settings address into a running browser, or into a file when nothing is to be started.
 * start_browser writes the start page, looks up a browser and then xdg-open on the configured
 * PATH, and hands the shell command to the settings' runner. The page must be on disk before the
 * command runs, because the command line names only its file URL.
 */
#include <veltranquist_bridge/gui/platform/native/browser_launch.hpp>

#include <array>
#include <cmath>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/web_assets.hpp>

namespace veltranquist_bridge::gui::platform::native {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::platform::native";
// Tried in this order; the first one found on PATH is used.
constexpr std::array<std::string_view, 3> kBrowsers = {"chromium", "chromium-browser", "google-chrome"};

// Creates the parent folder first, so a missing metadata folder is no failure. The error text
// names the step and the path.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text) {
  if (auto dir = fsutil::create_dir_all_mode_0700(path.parent_path()); !dir) {
    return std::unexpected("create " + path.parent_path().string() + ": " + dir.error().message());
  }
  if (auto written = fsutil::atomic_write_0600(path, text); !written) {
    return std::unexpected("write " + path.string() + ": " + written.error().message());
  }
  return {};
}

std::string start_page(const std::string& url) {
  // The address lands inside a quoted attribute, where a bare quote would end it early.
  const std::string target = web_assets::escape_html(url);
  return "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         target + "\"><title>" + web_assets::escape_html(brand::get().app_name) + "</title>";
}

long whole(double v) { return std::lround(v); }

// The shell returns once the browser runs in the background, so the browser
// is neither waited for nor left a zombie of this process.
user_alert::Command detached(const std::filesystem::path& program, std::vector<std::string> args) {
  user_alert::Command cmd;
  cmd.program = "/bin/sh";
  // "sh" becomes $0 and the program $1, so "$@" runs the program with each argument kept as one
  // word, spaces included. The program is therefore args[3], which start_browser uses in its
  // messages.
  cmd.args = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", program.string()};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return cmd;
}

}  // namespace

std::string file_url(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: a negative char would make c >> 4 index outside the hex table. A
  // space (0x20) becomes "%20", and 0xC3 becomes "%C3".
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::expected<void, std::string> start_browser(const BrowserSettings& settings, const std::string& url,
                                               const Placement& placement) {
  if (settings.start_nothing) {
    const auto file = settings.metadata_dir / kUrlFileName;
    if (auto written = write_private(file, url); !written) return written;
    obs::info(kTarget, "settings window address written; no browser started", {{"path", file.string()}});
    return {};
  }

  const auto page = settings.metadata_dir / kStartPageName;
  if (auto written = write_private(page, start_page(url)); !written) return written;
  const std::string page_url = file_url(page);

  std::optional<std::filesystem::path> browser;
  for (std::string_view name : kBrowsers) {
    // The assignment is intended: a failed lookup leaves browser empty, so after the loop it holds
    // either the first match or nothing.
    if ((browser = sysproc::binary_on_path_in(name, settings.path))) break;
  }
  user_alert::Command cmd;
  if (browser) {
    // A profile of its own keeps chromium from handing the page to an instance the user already
    // runs, which would ignore the window flags.
    std::vector<std::string> args = {"--app=" + page_url, "--user-data-dir=" + settings.profile_dir.string(),
                                     "--no-first-run", "--no-default-browser-check"};
    if (placement.size) {
      args.push_back("--window-size=" + std::to_string(whole(placement.size->width)) + "," +
                     std::to_string(whole(placement.size->height)));
    }
    if (placement.position) {
      args.push_back("--window-position=" + std::to_string(whole(placement.position->x)) + "," +
                     std::to_string(whole(placement.position->y)));
    }
    if (placement.maximized) args.emplace_back("--start-maximized");
    if (settings.as_root) args.emplace_back("--no-sandbox");
    cmd = detached(*browser, std::move(args));
  } else if (auto opener = sysproc::binary_on_path_in("xdg-open", settings.path)) {
    // The opener receives only the page; placement, profile and the root flag have no effect on
    // this path.
    cmd = detached(*opener, {page_url});
  } else {
    return std::unexpected(std::string(
        "no browser to show the settings window: none of chromium, chromium-browser, google-chrome or xdg-open is on PATH"));
  }

  auto status = settings.runner->run(cmd);
  if (!status) return std::unexpected("start " + cmd.args[3] + ": " + status.error().message());
  // Success covers only the shell, which puts the browser in the background; a browser that quits
  // right afterwards is still reported as started.
  if (!status->success()) return std::unexpected("start " + cmd.args[3] + ": " + status->to_string());
  obs::info(kTarget, "settings window browser started", {{"browser", cmd.args[3]}});
  return {};
}

}  // namespace veltranquist_bridge::gui::platform::native
