#pragma once
// A platform layer for tests: windows, web views, the tray and the desktop
// services record what the application asks of them, and tests play the
// page, the user's clicks and the window system's events.
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/platform/platform.hpp>

namespace veltranquist_bridge::gui::platform::testing {

class FakeWebView final : public WebView {
 public:
  explicit FakeWebView(WebViewSpec spec) : spec_(std::move(spec)) {}
  std::expected<void, std::string> evaluate_script(std::string_view script) override;
  std::expected<void, std::string> focus() override;
  std::expected<void, std::string> set_bounds(PhysicalPosition origin, PhysicalSize size) override;

  const WebViewSpec& spec() const { return spec_; }
  // Every script handed over, in order.
  std::vector<std::string> scripts;
  int focus_calls = 0;
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> bounds;
  // Set: the next evaluations fail with this text.
  std::optional<std::string> fail_evaluate;
  std::optional<std::string> fail_focus;
  std::optional<std::string> fail_bounds;

  // The page posts a message.
  void post(std::string text) const { spec_.on_ipc_message(std::move(text)); }

 private:
  WebViewSpec spec_;
};

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(WindowId id, WindowAttributes attributes) : attributes(std::move(attributes)), id_(id) {}
  WindowId id() const override { return id_; }
  void set_visible(bool v) override { visible = v; }
  void focus() override { ++focus_calls; }
  bool is_maximized() const override { return maximized; }
  void set_maximized(bool m) override { maximized = m; }
  std::expected<void, std::string> drag() override;
  PhysicalSize inner_size() const override { return size; }
  std::optional<PhysicalPosition> outer_position() const override { return position; }
  double scale_factor() const override { return scale; }

  WindowAttributes attributes;
  bool visible = false;
  bool maximized = false;
  int focus_calls = 0;
  int drag_calls = 0;
  std::optional<std::string> refuse_drag;
  PhysicalSize size{1100, 760};
  std::optional<PhysicalPosition> position = PhysicalPosition{100, 100};
  double scale = 1.0;

 private:
  WindowId id_;
};

class FakeWindows final : public Windows {
 public:
  std::vector<Monitor> monitors() const override { return monitor_list; }
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowAttributes& attributes) override;
  std::expected<std::unique_ptr<WebView>, std::string> build_webview(NativeWindow& parent, WebViewSpec spec) override;

  std::vector<Monitor> monitor_list{Monitor{PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0}};
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_webview;
  // Everything made so far (owned by the application; valid while it keeps them).
  std::vector<FakeWindow*> windows;
  std::vector<FakeWebView*> webviews;
  int created = 0;
};

// A loop that tests drive one callback at a time.
class FakeActiveLoop final : public ActiveLoop {
 public:
  void exit() override { exit_requested = true; }
  void wait_for(std::chrono::milliseconds t) override { last_wait = t; }
  Windows& windows() override { return fake_windows; }

  bool exit_requested = false;
  std::optional<std::chrono::milliseconds> last_wait;
  FakeWindows fake_windows;
};

class FakeWaker final : public Waker {
 public:
  void wake() override;
  int wakes() const;

 private:
  mutable std::mutex mutex_;
  int wakes_ = 0;
};

class FakeMenuItem final : public MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool enabled, std::optional<bool> checked)
      : text(std::move(text)), enabled(enabled), checked(checked), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  void set_text(const std::string& t) override { text = t; }
  void set_enabled(bool e) override { enabled = e; }
  void set_checked(bool c) override {
    if (checked) checked = c;
  }

  std::string text;
  bool enabled;
  std::optional<bool> checked;

 private:
  std::string id_;
};

class FakeMenu final : public Menu {
 public:
  struct Entry {
    enum class Kind { Item, Separator, Submenu, Standard } kind;
    std::shared_ptr<FakeMenuItem> item;
    std::shared_ptr<FakeMenu> submenu;
    std::string title;  // Submenu
    StandardItem standard = StandardItem::About;
    std::optional<AboutMetadata> about;
  };

  std::expected<std::shared_ptr<MenuItem>, std::string> append_item(const std::string& id, const std::string& text,
                                                                    bool enabled, std::optional<bool> checked) override;
  std::expected<void, std::string> append_separator() override;
  std::expected<std::shared_ptr<Menu>, std::string> append_submenu(const std::string& title) override;
  std::expected<void, std::string> append_standard(StandardItem item,
                                                   const std::optional<AboutMetadata>& about) override;

  std::vector<Entry> entries;
  // Set: appending fails once this many entries exist (counted over every menu
  // of the same tray).
  std::shared_ptr<std::optional<std::size_t>> fail_after = std::make_shared<std::optional<std::size_t>>();
  std::shared_ptr<std::size_t> appended = std::make_shared<std::size_t>(0);

  // The item with this id anywhere below this menu.
  std::shared_ptr<FakeMenuItem> find(const std::string& id) const;

 private:
  std::expected<void, std::string> count();
};

class FakeStatusItem final : public StatusItem {
 public:
  explicit FakeStatusItem(StatusItemSpec spec) : spec(std::move(spec)) {}
  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_icon(const RgbaImage& icon, bool as_template) override;

  StatusItemSpec spec;
  std::vector<std::string> tooltips;
  std::vector<RgbaImage> icons;  // every icon set after creation
  std::optional<std::string> fail_tooltip;
  std::optional<std::string> fail_icon;
};

class FakeTray final : public Tray {
 public:
  std::shared_ptr<Menu> create_menu() override;
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(StatusItemSpec spec) override;
  std::expected<void, std::string> install_menu_bar(std::shared_ptr<Menu> menu) override;
  std::vector<MenuEvent> take_menu_events() override;
  std::vector<IconEvent> take_icon_events() override;

  // The user chooses a menu item or clicks the icon.
  void choose(std::string id);
  void click(IconEvent event);

  std::vector<std::shared_ptr<FakeMenu>> menus;
  FakeStatusItem* status_item = nullptr;  // owned by the application
  std::shared_ptr<FakeMenu> menu_bar;
  std::optional<std::string> fail_status_item;
  std::optional<std::string> fail_menu_bar;
  // Set before building: every menu of this tray fails to append once this
  // many entries were appended in all.
  std::optional<std::size_t> fail_append_after;

 private:
  std::shared_ptr<std::size_t> appended_ = std::make_shared<std::size_t>(0);
  std::deque<MenuEvent> menu_events_;
  std::deque<IconEvent> icon_events_;
};

class FakeDesktop final : public Desktop {
 public:
  struct Call {
    std::string what;  // "notify", "open_url", "open_path", "reveal_path"
    std::string first;
    std::string second;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_path(const std::string& path) override;
  std::expected<void, std::string> reveal_path(const std::string& path) override;

  std::vector<Call> calls() const;
  // Set: calls of that kind fail with the text.
  std::map<std::string, std::string> failures;

 private:
  std::expected<void, std::string> record(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace veltranquist_bridge::gui::platform::testing
