#pragma once
// Windows and web views of this platform: a GTK 3 window whose content is a
// WebKitGTK web view. The page comes from the private scheme registered on the
// web view's own context, it posts through a script-message handler and is
// answered with evaluated scripts; nothing is served over TCP or read from
// disk. The window system's signals reach the application as window events
// posted on the loop.
#include <memory>

#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/shell.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform::native {

class GtkWindows final : public Windows {
 public:
  GtkWindows(std::shared_ptr<LoopCore> core, std::shared_ptr<Shell> shell)
      : core_(std::move(core)), shell_(std::move(shell)) {}
  std::vector<Monitor> monitors() const override;
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowAttributes& attributes) override;
  std::expected<std::unique_ptr<WebView>, std::string> build_webview(NativeWindow& parent, WebViewSpec spec) override;

 private:
  std::shared_ptr<LoopCore> core_;
  std::shared_ptr<Shell> shell_;
  std::uint64_t next_id_ = 0;
};

}  // namespace veltranquist_bridge::gui::platform::native
