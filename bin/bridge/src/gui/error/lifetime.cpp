// Apart from the cases' texts: making, copying, moving and dropping the error
// needs only the declared cases (the held ones are boxed), not their headers.
#include <veltranquist_bridge/gui/error.hpp>

#include <veltranquist_bridge/gui/case_table.hpp>

namespace veltranquist_bridge::gui::error {

// Boxed cases end up here: the public template boxes the value, the private one erases its type,
// and build_case restores the matching alternative of the variant.
GuiError::GuiError(ErasedCase c) : cause_(build_case<Cause>(c)) {}
GuiError::GuiError(Io c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(NotAuthenticated c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Cancelled c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Install c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Profile c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(TrayMenu c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(TrayBuild c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(IconImage c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Icon c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Window c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
GuiError::GuiError(Context c) : cause_(held_cases::hold<Cause>(std::move(c))) {}
// Copying shares a boxed case instead of duplicating it, which is sound because the box is const.
GuiError::GuiError(const GuiError&) = default;
// A moved-from error must not be read: an Install, for one, is left with a null pointer that
// message() would dereference.
GuiError::GuiError(GuiError&&) noexcept = default;
GuiError& GuiError::operator=(const GuiError&) = default;
GuiError& GuiError::operator=(GuiError&&) noexcept = default;
GuiError::~GuiError() = default;

// Moves the error into one const allocation, so its holders all see the same error and none can
// change it.
SharedGuiError share(GuiError error) { return std::make_shared<const GuiError>(std::move(error)); }

}  // namespace veltranquist_bridge::gui::error
