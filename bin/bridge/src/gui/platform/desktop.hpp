#pragma once
// The operating system's services the desktop application calls: user
// notifications, the default opener for URLs and paths, and revealing an item
// in the file manager. Each answers the text of its failure.
#include <expected>
#include <string>

namespace veltranquist_bridge::gui::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Blocks until the notification has been handed over.
  virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;
  // With the default handler of the URL's scheme.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // With the file's default application (a folder opens in the file manager).
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  // Shows the item selected in its folder's window.
  virtual std::expected<void, std::string> reveal_path(const std::string& path) = 0;
};

}  // namespace veltranquist_bridge::gui::platform
