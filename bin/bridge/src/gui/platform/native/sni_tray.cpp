/*
 * Builds GTK menus, publishes a tray icon over D-Bus and turns what the user does into queued
 * events. SniTray makes the menus and the status item and gives them all one TrayInbox; activating
 * a menu entry or clicking the icon appends to it and wakes the loop, and the take functions then
 * empty it. Standard entries bypass the inbox and act on the shared Shell directly. The status
 * item exports the menu and its own object first, then takes a bus name, and registers with the
 * tray's watcher whenever that appears. State changes are stored before a signal is sent, because
 * hosts read the new value back as a property.
 */
#include <veltranquist_bridge/gui/platform/native/sni_tray.hpp>

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::platform::native {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::platform::native::tray";
// Registration hands the watcher only a bus name, so the item has to sit at the path the protocol
// expects.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to create the menu server and as the answer to the Menu property; the two have to
// agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The contract for on_method and on_property: a value returned for a property must have the type
// declared here. The constructor exports the first interface of the node, so the item's interface
// has to stay first.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Run before an image is accepted, both at creation and in set_icon, so pixmaps can rely on four
// bytes for each pixel. A 22 by 22 icon, for example, needs exactly 1936 bytes.
std::expected<void, std::string> check_icon(const RgbaImage& icon) {
  // Starting with size_t makes the whole product a size_t calculation, whatever the width of the
  // image's own fields.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected(std::string("icon image size does not match its pixels"));
  }
  return {};
}

// One icon as the item protocol carries it: ARGB32 in network byte order.
GVariant* pixmaps(const RgbaImage& icon) {
  // The bytes are placed one by one rather than as 32-bit words, so the result is the same on any
  // host byte order.
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // Moves alpha from last to first: the RGBA pixel 10 20 30 FF becomes FF 10 20 30.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The variant copies the bytes, so `argb` may go away when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // The "@ay" takes the finished byte array as it is and consumes its floating reference. The list
  // gets a single size; the host does any scaling.
  g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
  return g_variant_builder_end(&list);
}

// ---- menus --------------------------------------------------------------

// An item's text as a mnemonic label with no access key: every underscore
// doubled. Menu texts hold names from outside (the signed-in address), and the
// exported menu's label marks an access key with an underscore; the exporter
// doubles a plain label's underscores when it first reads it but not when the
// label changes, so the items say it themselves.
std::string without_access_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // "a_b" becomes "a__b", which a mnemonic label shows as "a_b" again.
    if (c == '_') out.push_back('_');
  }
  return out;
}

// The caller's handle on one menu entry. Its own reference keeps the widget valid for the setters
// even after the entry has left its menu or moved to the menu bar.
class GtkItem final : public MenuItem {
 public:
  GtkItem(std::string id, GtkWidget* widget, gulong handler) : id_(std::move(id)), widget_(widget), handler_(handler) {
    // The widget is already in a menu by now, so its floating reference has been sunk and this one
    // really adds to the count.
    g_object_ref(widget_);
  }
  ~GtkItem() override { g_object_unref(widget_); }
  const std::string& id() const override { return id_; }
  void set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), without_access_key(text).c_str());
  }
  void set_enabled(bool enabled) override { gtk_widget_set_sensitive(widget_, enabled); }
  void set_checked(bool checked) override {
    // An entry made without a check state is a plain menu item, and the request is ignored.
    if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return;
    // Setting the state activates the item; that is no choice of the user's.
    g_signal_handler_block(widget_, handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    g_signal_handler_unblock(widget_, handler_);
  }

 private:
  std::string id_;
  GtkWidget* widget_;  // a reference of its own
  gulong handler_;
};

// Fixed traits of a standard entry. A key of 0 means no shortcut, and an underscore in the label
// marks the access key.
struct Standard {
  const char* label;
  guint key;
  GdkModifierType modifiers;
  const char* editing_command;  // null: not an edit of the page
};

// Looked up twice for an entry: append_standard takes the label and shortcut, run_standard the
// editing command.
Standard standard_of(StandardItem item) {
  switch (item) {
    case StandardItem::About: return {"_About", 0, GdkModifierType(0), nullptr};
    case StandardItem::Hide: return {"_Hide", GDK_KEY_w, GDK_CONTROL_MASK, nullptr};
    case StandardItem::HideOthers: return {"Hide _Others", 0, GdkModifierType(0), nullptr};
    case StandardItem::Quit: return {"_Quit", GDK_KEY_q, GDK_CONTROL_MASK, nullptr};
    case StandardItem::Undo: return {"_Undo", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO};
    case StandardItem::Redo:
      return {"_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), WEBKIT_EDITING_COMMAND_REDO};
    case StandardItem::Cut: return {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT};
    case StandardItem::Copy: return {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY};
    case StandardItem::Paste: return {"_Paste", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE};
    case StandardItem::SelectAll:
      return {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL};
  }
  // Reached only by a value that has no case above: no text, no shortcut and no command.
  return {"", 0, GdkModifierType(0), nullptr};
}

// The accelerators of every menu; the settings window takes the group when
// the menu bar is packed into it.
GtkAccelGroup* accel_group() {
  // Made on the first call and kept from then on, so menus, submenus and the window all work with
  // the same group.
  static GtkAccelGroup* group = gtk_accel_group_new();
  return group;
}

// One copy for each entry, owned by its signal handler. The shared pointer keeps the Shell alive
// for as long as the entry can be activated.
struct StandardData {
  StandardItem item;
  std::optional<AboutMetadata> about;
  std::shared_ptr<Shell> shell;
};

// Reads the Shell at the moment of activation, so an entry created before the window or web view
// still finds it later.
void run_standard(const StandardData& d) {
  Shell& shell = *d.shell;
  const Standard s = standard_of(d.item);
  // Editing entries are finished here, with or without a web view; without one they do nothing.
  if (s.editing_command != nullptr) {
    if (shell.webview != nullptr)
      webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(shell.webview), s.editing_command);
    return;
  }
  switch (d.item) {
    case StandardItem::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      if (d.about && d.about->name) gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), d.about->name->c_str());
      if (d.about && d.about->version)
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), d.about->version->c_str());
      // Ties the dialog to the settings window, which keeps it above that window; without a window
      // it stands alone.
      if (shell.window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(shell.window));
      // The dialog has no other owner to close it, so any response, the close button included,
      // destroys it.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      // Shown rather than run, so the main loop carries on and the handler returns at once.
      gtk_widget_show(dialog);
      return;
    }
    case StandardItem::Hide:
      // Calling an empty std::function throws, so an unset hook is skipped.
      if (shell.hide) shell.hide();
      return;
    case StandardItem::Quit:
      if (shell.quit) shell.quit();
      return;
    // HideOthers never gets a widget, and the editing entries have returned above.
    default: return;
  }
}

// A handler's data lives as long as its item, which may outlive the menu
// object that made it (a submenu the caller let go of).
template <class T>
void owned_by_item(gpointer data, GClosure*) {
  // GLib calls this when the handler's closure goes away, at the latest with the widget. T has to
  // be the very type that was allocated for the handler.
  delete static_cast<T*>(data);
}

// Wraps one GtkMenu, at the top level or nested. The constructor takes over a reference the caller
// has already sunk and the destructor releases it, so no extra reference is taken here.
class GtkAppMenu final : public Menu {
 public:
  GtkAppMenu(GtkWidget* menu, std::shared_ptr<TrayInbox> inbox, std::shared_ptr<Shell> shell)
      : menu_(menu), inbox_(std::move(inbox)), shell_(std::move(shell)) {}
  ~GtkAppMenu() override { g_object_unref(menu_); }

  std::expected<std::shared_ptr<MenuItem>, std::string> append_item(const std::string& id, const std::string& text,
                                                                    bool enabled,
                                                                    std::optional<bool> checked) override {
    const std::string label = without_access_key(text);
    // Both kinds use the mnemonic constructor because the label has its underscores doubled; a
    // plain-label constructor would show them twice.
    GtkWidget* item =
        checked ? gtk_check_menu_item_new_with_mnemonic(label.c_str()) : gtk_menu_item_new_with_mnemonic(label.c_str());
    // Set before the handler is connected: changing the state activates the item and would
    // otherwise queue a choice nobody made.
    if (checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *checked);
    gtk_widget_set_sensitive(item, enabled);
    // The handler gets its own copy of the id and a share of the inbox, so it works without this
    // menu object.
    const gulong handler = g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                                                   auto* data = static_cast<IdData*>(d);
                                                   data->inbox->add(MenuEvent{data->id});
                                                 }),
                                                 new IdData{id, inbox_}, owned_by_item<IdData>, GConnectFlags(0));
    // Comes before the GtkItem is made, since appending sinks the widget's floating reference.
    add(item);
    return std::make_shared<GtkItem>(id, item, handler);
  }

  std::expected<void, std::string> append_separator() override {
    add(gtk_separator_menu_item_new());
    return {};
  }

  std::expected<std::shared_ptr<Menu>, std::string> append_submenu(const std::string& title) override {
    // Unlike in append_item the title is used as given, so an underscore in it marks an access
    // key.
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(title.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group());
    // This reference belongs to the wrapper returned below. The entry holds the submenu as well,
    // so it stays in place when the caller drops the wrapper.
    g_object_ref_sink(submenu);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    add(item);
    // Sharing the inbox and Shell sends choices at any depth to the same place.
    return std::make_shared<GtkAppMenu>(submenu, inbox_, shell_);
  }

  std::expected<void, std::string> append_standard(StandardItem item,
                                                   const std::optional<AboutMetadata>& about) override {
    // No other application's windows to hide here.
    if (item == StandardItem::HideOthers) return {};
    const Standard s = standard_of(item);
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(s.label);
    if (s.key != 0) {
      // The shortcut emits the same "activate" signal as a click, so one handler serves both. It
      // takes effect in the window that holds the accelerator group.
      gtk_widget_add_accelerator(widget, "activate", accel_group(), s.key, s.modifiers, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(widget, "activate",
                          G_CALLBACK(+[](GtkMenuItem*, gpointer d) { run_standard(*static_cast<StandardData*>(d)); }),
                          new StandardData{item, about, shell_}, owned_by_item<StandardData>, GConnectFlags(0));
    add(widget);
    return {};
  }

  GtkWidget* widget() const { return menu_; }

 private:
  struct IdData {
    std::string id;
    std::shared_ptr<TrayInbox> inbox;
  };
  // GTK widgets start out hidden, hence the show. Appending takes over the new widget's floating
  // reference, so callers need not release it.
  void add(GtkWidget* item) {
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  GtkWidget* menu_;  // owned reference
  std::shared_ptr<TrayInbox> inbox_;
  std::shared_ptr<Shell> shell_;
};

// ---- the status item ----------------------------------------------------

class SniItem final : public StatusItem {
 public:
  // Each step needs the one before it. An early return leaves the later ids at 0, which emit and
  // the destructor check, so an unpublished item can still be used and destroyed normally.
  SniItem(StatusItemSpec spec, std::string title, std::shared_ptr<TrayInbox> inbox)
      : spec_(std::move(spec)), title_(std::move(title)), inbox_(std::move(inbox)) {
    id_ = g_get_prgname() ? g_get_prgname() : "bridge";
    // Carries the process id to be unique on the bus: process 4321 asks for
    // "org.kde.StatusNotifierItem-4321-1".
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // The cast gives null for a missing menu as well as for another kind of menu; the item is then
    // published without one.
    if (auto* menu = dynamic_cast<GtkAppMenu*>(spec_.menu.get())) {
      menu_server_ = dbusmenu_server_new(kMenuPath);
      DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(menu->widget());
      dbusmenu_server_set_root(menu_server_, root);
      // The server holds its own reference to the root, so the one from the parser is dropped.
      g_object_unref(root);
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      unpublished(error ? error->message : "no session bus");
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // There is no setter because each property in kItemXml is read-only.
    static const GDBusInterfaceVTable vtable{&SniItem::on_method, &SniItem::on_property, nullptr, {}};
    // `this` is passed as plain user data, so the object must be unregistered before the item is
    // destroyed; the destructor does that.
    registration_ =
        g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) {
      unpublished(error ? error->message : "the item could not be exported");
      g_clear_error(&error);
      return;
    }
    // The name is requested after the object is exported, so whoever finds the name also finds the
    // item behind it.
    owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
    // Registered whenever a watcher (the panel's tray) comes onto the bus.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          // Runs on each appearance, so a restarted panel gets the item again.
          static_cast<SniItem*>(self)->register_item();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<SniItem*>(self)->unpublished("no StatusNotifierWatcher on the session bus");
        },
        this, nullptr);
  }

  // Stops the watch first, so no new registration begins during teardown. The connection is
  // released only after the steps that still need it.
  ~SniItem() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_ != nullptr) g_object_unref(bus_);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
  }

  // The signal carries no value: the host answers it by reading ToolTip again, so the new text
  // must be stored before the signal goes out.
  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    spec_.tooltip = text;
    emit("NewToolTip");
    return {};
  }

  std::expected<void, std::string> set_icon(const RgbaImage& icon, bool as_template) override {
    // A rejected image leaves the current icon in place and sends no signal.
    if (auto ok = check_icon(icon); !ok) return ok;
    spec_.icon = icon;
    spec_.icon_as_template = as_template;
    emit("NewIcon");
    return {};
  }

 private:
  void emit(const char* signal) {
    // An item that was never exported has nobody to tell; the setters still store their value and
    // succeed.
    if (bus_ == nullptr || registration_ == 0) return;
    // No destination means a broadcast. No arguments are sent either, so this suits only signals
    // declared without any; NewStatus has one.
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
  }

  // Said once: the window stays reachable through a second launch.
  void unpublished(std::string_view why) {
    if (told_) return;
    told_ = true;
    obs::warn(kTarget, "tray icon not shown; a second launch brings the settings window forward",
              {{"reason", std::string(why)}});
  }

  // Asynchronous, so a slow watcher does not hold up the main loop; -1 selects the default
  // timeout. The outcome is only logged.
  void register_item() {
    g_dbus_connection_call(
        bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            obs::info(kTarget, "tray icon registered with the StatusNotifierWatcher");
          } else {
            static_cast<SniItem*>(self)->unpublished(error ? error->message : "registration refused");
            g_clear_error(&error);
          }
        },
        this);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string_view name(method);
    // The pointer position that comes with a click is not used. ContextMenu and Scroll match
    // neither branch and queue nothing.
    if (name == "Activate") {
      self->inbox_->add(IconEvent{IconEvent::Kind::Click, MouseButton::Primary});
    } else if (name == "SecondaryActivate") {
      self->inbox_->add(IconEvent{IconEvent::Kind::Click, MouseButton::Middle});
    }
    // Each call gets an empty reply, handled or not, because a caller would otherwise wait until
    // its timeout. This also gives up the invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Builds each answer from the current fields, so a setter has nothing to update but the field
  // itself. The variants are returned floating and GDBus takes them over.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(self->spec_.icon);
    if (name == "AttentionIconPixmap" || name == "OverlayIconPixmap") {
      // An empty array has no element to show its type, so the type is spelled out.
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      // The four parts are icon name, icon pixels, heading and text; the first two are left empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->title_.c_str(), self->spec_.tooltip.c_str());
    }
    // A primary click is the application's (it opens the settings window).
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->spec_.menu_on_primary_click);
    // An object path cannot be an empty string, so "/" stands for having no menu.
    if (name == "Menu") return g_variant_new_object_path(self->menu_server_ ? kMenuPath : "/");
    return g_variant_new_string("");  // the icon names: pixels are sent instead
  }

  // Also holds the menu, which keeps the exported widgets alive as long as the item.
  StatusItemSpec spec_;
  std::string title_;
  std::string id_;
  std::string bus_name_;
  std::shared_ptr<TrayInbox> inbox_;
  DbusmenuServer* menu_server_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  bool told_ = false;
};

}  // namespace

// Queues before posting, so the round that the post wakes already finds the event.
void TrayInbox::add(MenuEvent event) {
  menu.push_back(std::move(event));
  // Ends the loop's sleep, so the round drains the tray at once.
  core->post([](LoopHandler&, ActiveLoop&) {});
}

// Clicks have a queue of their own, so their order relative to menu choices is not recorded.
void TrayInbox::add(IconEvent event) {
  icon.push_back(event);
  core->post([](LoopHandler&, ActiveLoop&) {});
}

SniTray::SniTray(std::shared_ptr<LoopCore> core, std::shared_ptr<Shell> shell, std::string title)
    : inbox_(std::make_shared<TrayInbox>()), shell_(std::move(shell)), title_(std::move(title)) {
  inbox_->core = std::move(core);
}

// Sinks the floating reference before wrapping, as GtkAppMenu adopts a reference and releases it
// at the end.
std::shared_ptr<Menu> SniTray::create_menu() {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_group());
  return std::make_shared<GtkAppMenu>(menu, inbox_, shell_);
}

std::expected<std::unique_ptr<StatusItem>, std::string> SniTray::create_status_item(StatusItemSpec spec) {
  // Checked here because the SniItem constructor has no way to return an error; what goes wrong
  // there is logged instead.
  if (auto ok = check_icon(spec.icon); !ok) return std::unexpected(ok.error());
  return std::make_unique<SniItem>(std::move(spec), title_, inbox_);
}

std::expected<void, std::string> SniTray::install_menu_bar(std::shared_ptr<Menu> menu) {
  auto* built = dynamic_cast<GtkAppMenu*>(menu.get());
  // A null menu ends up here too, as the cast of a null pointer is null.
  if (built == nullptr) return std::unexpected(std::string("the menu is not a menu of this platform"));
  // The first bar stays for good; a second call changes nothing and reports the error.
  if (shell_->menu_bar != nullptr) return std::unexpected(std::string("a menu bar is installed already"));
  // The menu's top-level entries move into a bar over the settings window.
  GtkWidget* bar = gtk_menu_bar_new();
  // The Shell receives this reference below, so the bar survives until there is a window to hold
  // it.
  g_object_ref_sink(bar);
  // The list is a copy of the container's own, so children can be removed while walking it.
  GList* children = gtk_container_get_children(GTK_CONTAINER(built->widget()));
  for (GList* c = children; c != nullptr; c = c->next) {
    auto* child = GTK_WIDGET(c->data);
    // Removing a child drops the old menu's reference, which could be the last; this one carries
    // the widget over to the bar.
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(built->widget()), child);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), child);
    g_object_unref(child);
  }
  // Frees only the list cells; the widgets now belong to the bar.
  g_list_free(children);
  gtk_widget_show_all(bar);
  shell_->menu_bar = bar;
  shell_->accel = accel_group();
  // Called after the bar and accelerators are stored. If the window does not exist yet, packing
  // waits until it does.
  shell_->attach_menu_bar();
  // Keeps the menu object, whose entries have now moved to the bar, for as long as the tray.
  menu_bar_ = std::move(menu);
  return {};
}

// Hands over the choices in the order they were made and empties the queue, so each is delivered
// once.
std::vector<MenuEvent> SniTray::take_menu_events() {
  std::vector<MenuEvent> out(inbox_->menu.begin(), inbox_->menu.end());
  inbox_->menu.clear();
  return out;
}

std::vector<IconEvent> SniTray::take_icon_events() {
  std::vector<IconEvent> out(inbox_->icon.begin(), inbox_->icon.end());
  inbox_->icon.clear();
  return out;
}

}  // namespace veltranquist_bridge::gui::platform::native
