/*
 * Shows notifications over the session bus and opens URLs, files and folders by running an
 * external tool. The three opening calls share one helper, which adjusts the target, runs the tool
 * and turns an unsuccessful exit into an error. A notification first asks the service whether it
 * reads markup, because that decides how the body is sent. Both bus calls are synchronous with a
 * 5000 ms limit each, so one notification can hold its caller for about ten seconds.
 */
#include <veltranquist_bridge/gui/platform/native/desktop.hpp>

#include <gio/gio.h>

#include <filesystem>
#include <string_view>

#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::platform::native {

// An expected value only means that the tool ran and ended; a failing exit status is still a
// value, so the caller has to test success() itself.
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

namespace {

// Whether the notification service lists "body-markup" among its capabilities;
// no answer counts as no.
bool reads_body_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  // The "&s" format lends a string that lives inside the reply, so cap is not freed and the reply
  // must outlast this loop.
  while (g_variant_iter_next(caps, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

std::expected<void, std::string> SystemDesktop::notify(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected("no session bus: " + why);
  }
  // A server that reads markup in the body would take "<" and "&" as tags; one
  // that does not shows the body as it comes, entities and all.
  gchar* escaped = reads_body_markup(bus) ? g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()))
                                          : g_strdup(body.c_str());
  // The 0 replaces no earlier notification and the -1 leaves the expiry to the service. The
  // variant copies its strings, so the escaped body can be freed right after the call.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss@as@a{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), escaped,
                    g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(escaped);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected("the notification service did not take it: " + why);
  }
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> SystemDesktop::open_url(const std::string& url) { return open(url); }

std::expected<void, std::string> SystemDesktop::open_path(const std::string& path) { return open(path); }

// "/a/b.txt" opens "/a". A bare "b.txt" has an empty parent, which becomes "." for the current
// folder, and "/a/b/" opens "/a/b" itself because of its trailing slash.
std::expected<void, std::string> SystemDesktop::reveal_path(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return open(folder.string());
}

}  // namespace veltranquist_bridge::gui::platform::native
