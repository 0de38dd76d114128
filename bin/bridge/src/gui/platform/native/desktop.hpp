#pragma once
// The system's notifier and opener on this platform: the session bus's
// notification service (org.freedesktop.Notifications), and "xdg-open" found
// on PATH, run without a shell and waited for.
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::platform::native {

class SystemDesktop final : public Desktop {
 public:
  SystemDesktop(std::string app_name, std::optional<std::string> path,
                std::shared_ptr<user_alert::CommandRunner> runner)
      : app_name_(std::move(app_name)), path_(std::move(path)), runner_(std::move(runner)) {}
  // Fails when no session bus or no notification service answers.
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_path(const std::string& path) override;
  // The opener has no way to select an item, so the item's folder is opened.
  std::expected<void, std::string> reveal_path(const std::string& path) override;

 private:
  std::expected<user_alert::ExitStatus, std::string> run(std::string_view tool, std::vector<std::string> args);
  std::expected<void, std::string> open(std::string target);
  std::string app_name_;
  std::optional<std::string> path_;
  std::shared_ptr<user_alert::CommandRunner> runner_;
};

}  // namespace veltranquist_bridge::gui::platform::native
