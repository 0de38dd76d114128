#include <veltranquist_bridge/gui/platform/native/desktop.hpp>

#include <filesystem>

#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::platform::native {

std::expected<user_alert::ExitStatus, std::string> SystemDesktop::run(std::string_view tool,
                                                                      std::vector<std::string> args) {
  auto program = sysproc::binary_on_path_in(tool, path_);
  if (!program) return std::unexpected(std::string(tool) + " is not on PATH");
  auto status = runner_->run(user_alert::Command{program->string(), std::move(args)});
  if (!status) return std::unexpected(program->string() + ": " + status.error().message());
  return *status;
}

std::expected<void, std::string> SystemDesktop::open(std::string target) {
  // The opener reads a leading "-" as one of its options.
  if (target.starts_with('-')) target = "./" + target;
  auto status = run("xdg-open", {target});
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return std::unexpected("xdg-open: " + status->to_string());
  return {};
}

std::expected<void, std::string> SystemDesktop::notify(const std::string& title, const std::string& body) {
  auto status = run("notify-send", {"--", title, body});
  if (!status) return std::unexpected(status.error());
  return {};
}

std::expected<void, std::string> SystemDesktop::open_url(const std::string& url) { return open(url); }

std::expected<void, std::string> SystemDesktop::open_path(const std::string& path) { return open(path); }

std::expected<void, std::string> SystemDesktop::reveal_path(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return open(folder.string());
}

}  // namespace veltranquist_bridge::gui::platform::native
