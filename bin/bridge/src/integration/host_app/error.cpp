/*
 * Turns host-application errors into text and answers questions about their cause. HostAppError
 * picks the text by the case it holds, while DesiredError passes on the message of the error it
 * shares.
 */
#include <veltranquist_bridge/integration/host_app/error.hpp>

#include <system_error>

#include <veltranquist_bridge/install/profile_inputs/error.hpp>

namespace veltranquist_bridge::integration::host_app::error {

std::string HostAppError::message() const {
  struct Visitor {
    std::string operator()(const Declined&) const {
      return "administrator approval was declined; the change was not made";
    }
    // The case holds only a view, so the text behind it must outlive the error, as a string
    // literal does.
    std::string operator()(const NeedsPrompt& e) const { return std::string(e.reason); }
    std::string operator()(const ForeignShape& e) const { return e.message(); }
    std::string operator()(const Elevation& e) const { return e.failure.text; }
    std::string operator()(const OpenUnsupported&) const { return "this agent cannot be opened from the bridge"; }
    std::string operator()(const Policy& e) const { return e.error.text; }
    std::string operator()(const Io& e) const { return e.error.message(); }
  };
  // std::visit needs an overload for every case, so a new one in Cause does not compile until it
  // has its text above.
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> HostAppError::source_message() const {
  if (auto* e = as<Elevation>()) return e->failure.source;
  if (auto* e = as<Policy>()) return e->error.source;
  // An I/O error carries no further cause of its own.
  return std::nullopt;
}

bool HostAppError::is_permission_denied() const {
  auto* e = as<Io>();
  // Only Io is asked for its code; an Elevation or Policy failure gives false whatever its text
  // says.
  return e != nullptr && e->error.is(std::errc::permission_denied);
}

std::string DesiredError::message() const {
  if (auto* f = as<Facts>()) return f->error->message();
  // With Facts ruled out, Host is the one case left, so std::get cannot throw. Both shared
  // pointers must be non-null.
  return std::get<Host>(cause_).error->message();
}

HostAppError::HostAppError(const HostAppError&) = default;
// The moves promise noexcept, so a case whose move throws would end the program.
HostAppError::HostAppError(HostAppError&&) noexcept = default;
HostAppError& HostAppError::operator=(const HostAppError&) = default;
HostAppError& HostAppError::operator=(HostAppError&&) noexcept = default;
HostAppError::~HostAppError() = default;

}  // namespace veltranquist_bridge::integration::host_app::error
