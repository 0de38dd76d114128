// Stand-in until the credential-state watcher is built; that work replaces this file.
#include <veltranquist_bridge/gui/handlers/auth.hpp>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::handlers::auth {

runtime::Task<> watch_credential_state(runtime::WatchReceiver<std::optional<std::string>>, UiEventProxy) { co_return; }

}  // namespace veltranquist_bridge::gui::handlers::auth
