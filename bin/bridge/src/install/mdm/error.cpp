#include <veltranquist_bridge/install/mdm/error.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>

namespace veltranquist_bridge::install::mdm {

using config::cat;

std::string MdmError::message() const {
  struct Visitor {
    std::string operator()(const HelperMode& e) const { return cat(e.path.string(), ": expected mode 0700"); }
    std::string operator()(const ForcedLoginConflict& e) const {
      return cat("forced login method conflicts with the managed settings: ", e.keys);
    }
    std::string operator()(const Io& e) const { return cat(e.action, " ", e.path.string(), ": ", e.source.message()); }
    std::string operator()(const Resolve& e) const { return cat("cannot resolve ", e.what); }
    std::string operator()(const Json& e) const { return cat(e.path.string(), " is not valid JSON: ", e.source); }
    std::string operator()(const EnvNotObject& e) const {
      return cat(e.path.string(), ": \"env\" is present but is not an object");
    }
    std::string operator()(const Elevation& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> MdmError::source_message() const {
  if (auto* e = as<Io>()) return e->source.message();
  if (auto* e = as<Json>()) return e->source;
  if (auto* e = as<Elevation>()) return e->error.source_message();
  return std::nullopt;
}

}  // namespace veltranquist_bridge::install::mdm
