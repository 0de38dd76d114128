// Stand-ins until the focus server is built; that work replaces this file.
#include <veltranquist_bridge/gui/server.hpp>

namespace veltranquist_bridge::gui::server {

std::string FocusServerError::message() const { return "focus server not available in this build"; }

std::expected<FocusServer, FocusServerError> FocusServer::start(FocusServerOptions) {
  return std::unexpected(FocusServerError::Thread{std::make_error_code(std::errc::not_supported)});
}

std::string FocusServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::expected<void, tasks::OwnedThreadError> FocusServer::stop() { return thread_.stop(); }

bool is_focus_request(std::string_view, std::string_view) { return false; }

}  // namespace veltranquist_bridge::gui::server
