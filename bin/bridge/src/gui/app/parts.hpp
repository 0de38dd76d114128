#pragma once
// The parts the application owns, for the two files that build and use them
// (app.cpp: construction and access; app/loop.cpp: the loop's callbacks).
#include <optional>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/gui/menu.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>

namespace veltranquist_bridge::gui::app {

struct GuiApp::Parts {
  UiEventProxy events;
  std::optional<tray::Tray> tray;
  std::optional<window::SettingsWindow> settings_window;
  std::optional<server::FocusServer> focus_server;
  std::optional<menu::MenuBar> menu_bar;
  std::optional<boost::json::value> last_delivered_state;
};

}  // namespace veltranquist_bridge::gui::app
