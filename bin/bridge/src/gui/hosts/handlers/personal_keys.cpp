#include <veltranquist_bridge/gui/hosts/handlers/personal_keys.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::personal_keys {

std::string PersonalKeyOp::debug() const {
  if (const auto* s = std::get_if<Set>(&value)) return "Set { credential: " + s->credential.as_str() + " }";
  if (const auto* r = std::get_if<Remove>(&value)) return "Remove { credential: " + r->credential.as_str() + " }";
  return "List";
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::personal_keys
