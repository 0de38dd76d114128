/*
 * Plays the window system, web views, menus, tray and desktop services by recording requests in
 * fields that tests read. An optional error text makes the matching call fail, and it is not
 * consumed: the call keeps failing until the test clears it. Created windows, web views and status
 * items belong to the caller, while the fakes keep raw pointers for the test to reach them. User
 * actions go the other way: choose and click queue events that the application collects with the
 * take methods.
 */
#include <veltranquist_bridge_testing/gui/fake_platform.hpp>

namespace veltranquist_bridge::gui::platform::testing {

std::expected<void, std::string> FakeWebView::evaluate_script(std::string_view script) {
  // A refused script is not added to scripts, which therefore holds only the accepted ones.
  if (fail_evaluate) return std::unexpected(*fail_evaluate);
  scripts.emplace_back(script);
  return {};
}

std::expected<void, std::string> FakeWebView::focus() {
  if (fail_focus) return std::unexpected(*fail_focus);
  ++focus_calls;
  return {};
}

std::expected<void, std::string> FakeWebView::set_bounds(PhysicalPosition origin, PhysicalSize size) {
  if (fail_bounds) return std::unexpected(*fail_bounds);
  bounds = {origin, size};
  return {};
}

std::expected<void, std::string> FakeWindow::drag() {
  // Counted before the refusal test, so drag_calls includes refused attempts, unlike focus_calls
  // in FakeWebView.
  ++drag_calls;
  if (refuse_drag) return std::unexpected(*refuse_drag);
  return {};
}

std::expected<std::unique_ptr<NativeWindow>, std::string> FakeWindows::create_window(
    const WindowAttributes& attributes) {
  if (fail_create) return std::unexpected(*fail_create);
  // The counter goes up before use, so the first window has id 1. A creation refused by
  // fail_create uses up no id.
  auto w = std::make_unique<FakeWindow>(WindowId{static_cast<std::uint64_t>(++created)}, attributes);
  // Without a positive width the window keeps the default size of FakeWindow, 1100 by 760.
  if (attributes.inner_size.width > 0) {
    w->size = PhysicalSize{static_cast<std::uint32_t>(attributes.inner_size.width),
                           static_cast<std::uint32_t>(attributes.inner_size.height)};
  }
  // Moving the unique_ptr out to the caller does not move the window, so this pointer stays good
  // until the owner destroys it.
  windows.push_back(w.get());
  return w;
}

std::expected<std::unique_ptr<WebView>, std::string> FakeWindows::build_webview(NativeWindow&, WebViewSpec spec) {
  if (fail_webview) return std::unexpected(*fail_webview);
  auto v = std::make_unique<FakeWebView>(std::move(spec));
  webviews.push_back(v.get());
  return v;
}

void FakeWaker::wake() {
  std::lock_guard lock(mutex_);
  ++wakes_;
}

int FakeWaker::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

std::expected<void, std::string> FakeMenu::count() {
  // The first dereference reaches the shared optional, the second its limit. With a limit of 2,
  // two appends pass and the third finds 2 >= 2 and is refused; a refusal does not raise the
  // counter, so later ones fail too.
  if (*fail_after && *appended >= **fail_after) return std::unexpected(std::string("menu append refused"));
  ++*appended;
  return {};
}

std::expected<std::shared_ptr<MenuItem>, std::string> FakeMenu::append_item(const std::string& id,
                                                                            const std::string& text, bool enabled,
                                                                            std::optional<bool> checked) {
  if (auto c = count(); !c) return std::unexpected(c.error());
  auto item = std::make_shared<FakeMenuItem>(id, text, enabled, checked);
  // The entry and the caller share one item, so a later set_text or set_checked by the application
  // is visible through find.
  entries.push_back(Entry{Entry::Kind::Item, item, nullptr, {}, {}, {}});
  return item;
}

std::expected<void, std::string> FakeMenu::append_separator() {
  if (auto c = count(); !c) return c;
  entries.push_back(Entry{Entry::Kind::Separator, nullptr, nullptr, {}, {}, {}});
  return {};
}

std::expected<std::shared_ptr<Menu>, std::string> FakeMenu::append_submenu(const std::string& title) {
  if (auto c = count(); !c) return std::unexpected(c.error());
  auto sub = std::make_shared<FakeMenu>();
  // Sharing both pointers makes the limit and the count span the whole menu tree. The submenu
  // entry itself has already been counted as one.
  sub->fail_after = fail_after;
  sub->appended = appended;
  entries.push_back(Entry{Entry::Kind::Submenu, nullptr, sub, title, {}, {}});
  return sub;
}

std::expected<void, std::string> FakeMenu::append_standard(StandardItem item,
                                                           const std::optional<AboutMetadata>& about) {
  if (auto c = count(); !c) return c;
  entries.push_back(Entry{Entry::Kind::Standard, nullptr, nullptr, {}, item, about});
  return {};
}

// Searches depth first in append order and returns the first match, or null. Separators and
// standard entries carry neither pointer and are passed over.
std::shared_ptr<FakeMenuItem> FakeMenu::find(const std::string& id) const {
  for (const auto& e : entries) {
    if (e.item && e.item->id() == id) return e.item;
    if (e.submenu) {
      if (auto f = e.submenu->find(id)) return f;
    }
  }
  return nullptr;
}

std::expected<void, std::string> FakeStatusItem::set_tooltip(const std::string& text) {
  if (fail_tooltip) return std::unexpected(*fail_tooltip);
  tooltips.push_back(text);
  return {};
}

std::expected<void, std::string> FakeStatusItem::set_icon(const RgbaImage& icon, bool) {
  if (fail_icon) return std::unexpected(*fail_icon);
  icons.push_back(icon);
  return {};
}

std::shared_ptr<Menu> FakeTray::create_menu() {
  auto m = std::make_shared<FakeMenu>();
  // The counter is shared by all menus of this tray and is not reset between them, so rebuilding a
  // menu goes on counting. The limit is copied at creation: changing fail_append_after later
  // affects only menus created afterwards.
  m->appended = appended_;
  *m->fail_after = fail_append_after;
  menus.push_back(m);
  return m;
}

std::expected<std::unique_ptr<StatusItem>, std::string> FakeTray::create_status_item(StatusItemSpec spec) {
  if (fail_status_item) return std::unexpected(*fail_status_item);
  auto s = std::make_unique<FakeStatusItem>(std::move(spec));
  // Points at the latest status item only; creating another replaces it.
  status_item = s.get();
  return s;
}

std::expected<void, std::string> FakeTray::install_menu_bar(std::shared_ptr<Menu> menu) {
  if (fail_menu_bar) return std::unexpected(*fail_menu_bar);
  menu_bar = std::dynamic_pointer_cast<FakeMenu>(menu);
  return {};
}

// Hands over each event once, in the order the test queued them. FakeTray has no lock, so queueing
// and taking must not run on different threads at once.
std::vector<MenuEvent> FakeTray::take_menu_events() {
  std::vector<MenuEvent> out(menu_events_.begin(), menu_events_.end());
  menu_events_.clear();
  return out;
}

std::vector<IconEvent> FakeTray::take_icon_events() {
  std::vector<IconEvent> out(icon_events_.begin(), icon_events_.end());
  icon_events_.clear();
  return out;
}

void FakeTray::choose(std::string id) { menu_events_.push_back(MenuEvent{std::move(id)}); }
void FakeTray::click(IconEvent event) { icon_events_.push_back(event); }

std::expected<void, std::string> FakeDesktop::record(Call call) {
  std::lock_guard lock(mutex_);
  // Copied first because call is moved into the record before the lookup. Calls that are set to
  // fail are recorded as well.
  auto what = call.what;
  calls_.push_back(std::move(call));
  if (auto f = failures.find(what); f != failures.end()) return std::unexpected(f->second);
  return {};
}

std::expected<void, std::string> FakeDesktop::notify(const std::string& title, const std::string& body) {
  return record({"notify", title, body});
}
std::expected<void, std::string> FakeDesktop::open_url(const std::string& url) { return record({"open_url", url, {}}); }
std::expected<void, std::string> FakeDesktop::open_path(const std::string& path) {
  return record({"open_path", path, {}});
}
std::expected<void, std::string> FakeDesktop::reveal_path(const std::string& path) {
  return record({"reveal_path", path, {}});
}

std::vector<FakeDesktop::Call> FakeDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace veltranquist_bridge::gui::platform::testing
