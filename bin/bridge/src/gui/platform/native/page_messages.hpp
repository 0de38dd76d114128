#pragma once
// What the page-side shim posts to the loopback listener: one JSON array of
// these per request, in the order the page produced them.
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gui::platform::native {

enum class PageMessageKind { Ipc, Hello, Resize, Moved, Scale, Focus, Theme, NewWindow };
VQ_JSON_ENUM(PageMessageKind, P{PageMessageKind::Ipc, "ipc"}, P{PageMessageKind::Hello, "hello"},
             P{PageMessageKind::Resize, "resize"}, P{PageMessageKind::Moved, "moved"},
             P{PageMessageKind::Scale, "scale"}, P{PageMessageKind::Focus, "focus"},
             P{PageMessageKind::Theme, "theme"}, P{PageMessageKind::NewWindow, "new-window"})

// The screen the page's window is on, in CSS pixels.
struct PageScreen {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
VQ_JSON_RECORD(PageScreen, req("x", &PageScreen::x), req("y", &PageScreen::y), req("width", &PageScreen::width),
               req("height", &PageScreen::height))

// Sizes and positions in CSS pixels; `scale` is the device pixel ratio.
struct PageMessage {
  PageMessageKind kind = PageMessageKind::Ipc;
  std::optional<std::string> text;  // ipc: the posted text, unchanged
  std::optional<std::string> url;   // new-window
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> scale;
  std::optional<bool> focused;
  std::optional<bool> dark;
  std::optional<PageScreen> screen;
};
VQ_JSON_RECORD(PageMessage, req("kind", &PageMessage::kind), opt("text", &PageMessage::text),
               opt("url", &PageMessage::url), opt("width", &PageMessage::width), opt("height", &PageMessage::height),
               opt("x", &PageMessage::x), opt("y", &PageMessage::y), opt("scale", &PageMessage::scale),
               opt("focused", &PageMessage::focused), opt("dark", &PageMessage::dark),
               opt("screen", &PageMessage::screen))

struct NavigationQuestion {
  std::string url;
};
VQ_JSON_RECORD(NavigationQuestion, req("url", &NavigationQuestion::url))

struct NavigationAnswer {
  bool allow = false;
};
VQ_JSON_RECORD(NavigationAnswer, req("allow", &NavigationAnswer::allow))

}  // namespace veltranquist_bridge::gui::platform::native
