// Apart from the other cases' texts: boxing the install error builds its move
// and destruction, the costliest of the error types to compile.
#include <veltranquist_bridge/gui/error.hpp>

#include <veltranquist_bridge/install/error.hpp>

namespace veltranquist_bridge::gui::error {

GuiError::GuiError(install::InstallError error)
    : cause_(Install{std::make_shared<const install::InstallError>(std::move(error))}) {}

}  // namespace veltranquist_bridge::gui::error
