/*
 * Turns feedback errors into one-line texts. FeedbackError::message picks a prefix by case and
 * appends the carried detail, which it takes from source_message, or from the case itself for
 * Readback and Rejected. ReadbackFault and ConfigurationFailure build the nested texts in the same
 * way, by visiting their own cause_. A configuration read error passes through
 * ConfigurationFailure::from first, which keeps a kind, an error code or a byte span and drops the
 * rest.
 */
#include <veltranquist_bridge/feedback/error.hpp>

#include <veltranquist_bridge/config/config.hpp>

namespace veltranquist_bridge::feedback {

namespace {
// Merges several lambdas into one callable for std::visit: the using declaration puts their call
// operators in one overload set, and the alternative held picks the lambda. Without a generic
// lambda, an alternative that no lambda accepts stops the build, so a case added to a Cause needs
// its text as well.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the lambdas, whose types cannot be written out at the call.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// The debug name of an error kind, e.g. "PermissionDenied"; the number when it
// has no name here.
std::string kind_name(const std::error_code& code) {
  // In another category the same number can mean something else, so the std::errc comparison is
  // limited to these two.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (static_cast<std::errc>(code.value())) {
      case std::errc::no_such_file_or_directory: return "NotFound";
      case std::errc::permission_denied: return "PermissionDenied";
      // Shares its name with the case above, so the text does not tell the two conditions apart.
      case std::errc::operation_not_permitted: return "PermissionDenied";
      case std::errc::is_a_directory: return "IsADirectory";
      case std::errc::illegal_byte_sequence: return "InvalidData";
      case std::errc::invalid_argument: return "InvalidInput";
      case std::errc::timed_out: return "TimedOut";
      case std::errc::interrupted: return "Interrupted";
      default: break;
    }
  }
  // Codes of other categories and conditions not listed above both end here.
  return "Other";
}
}  // namespace

std::string ReadbackFault::message() const {
  // std::visit needs one return type from all the lambdas. Those returning a bare literal
  // therefore name std::string, while the ones that concatenate already yield it.
  return std::visit(Overload{
                        [](const UnsafeSkillId&) -> std::string { return "skill id is not a safe path segment"; },
                        [](const SkillMissing&) -> std::string { return "installed skill has no SKILL.md"; },
                        [](const PlanInvalid&) -> std::string { return "installation plan is malformed"; },
                        [](const PlanMismatch&) -> std::string {
                          return "installation plan does not match the manifest publication";
                        },
                        [](const SidecarOversized&) -> std::string { return "runtime sidecar is oversized"; },
                        [](const UnsafePath& p) { return "path " + p.path.string() + " is a link or reparse point"; },
                        [](const ContentMismatch& p) { return p.path + " differs from the plan"; },
                        [](const ModeMismatch& p) { return p.path + " has the wrong file mode"; },
                        [](const CanonicalMissing& p) { return "canonical file " + p.path + " was not read back"; },
                        [](const NoRoots&) -> std::string { return "no installed root to read back"; },
                        [](const AcknowledgedConflict&) -> std::string {
                          return "receipt differs from evidence the gateway already acknowledged";
                        },
                    },
                    cause_);
}

ConfigurationFailure ConfigurationFailure::from(const config::ConfigReadError& e) {
  using K = config::ConfigReadError::Kind;
  switch (e.kind) {
    case K::PathUnresolvable: return PathUnavailable{};
    // A read failure without an attached I/O error gets fsutil's generic code, so kind is filled
    // either way.
    case K::Read: return Read{e.io ? e.io->code() : fsutil::other_error()};
    case K::Malformed: return Malformed{e.span};
  }
  // The switch has no default, so compilers can warn about an unhandled kind; a value that matches
  // no case ends as PathUnavailable.
  return PathUnavailable{};
}

std::string ConfigurationFailure::message() const {
  return std::visit(
      Overload{
          [](const Malformed& m) {
            // A span of 10 and 14 prints as "Some(10..14)"; without a span the text ends in
            // "None".
            return "configuration syntax is invalid at byte range " +
                   (m.span ? "Some(" + std::to_string(m.span->first) + ".." + std::to_string(m.span->second) + ")"
                           : std::string("None"));
          },
          [](const PathUnavailable&) -> std::string { return "configuration path is unavailable"; },
          [](const Read& r) { return "configuration could not be read (" + kind_name(r.kind) + ")"; },
      },
      cause_);
}

FeedbackError FeedbackError::configuration(const config::ConfigReadError& e) {
  return Configuration{ConfigurationFailure::from(e)};
}

// Yields the detail without the prefix that message() adds. The last, generic lambda gives nullopt
// for the remaining cases, so a new case that carries text compiles without its own lambda, but
// its detail is lost. Enrolment without an error gives an empty string, not nullopt.
std::optional<std::string> FeedbackError::source_message() const {
  return std::visit(
      Overload{
          [](const Storage& s) -> std::optional<std::string> { return s.error.message(); },
          [](const Data& d) -> std::optional<std::string> { return d.error; },
          [](const Transport& t) -> std::optional<std::string> { return t.error; },
          [](const Timeout& t) -> std::optional<std::string> { return t.elapsed; },
          [](const Configuration& c) -> std::optional<std::string> { return c.failure.message(); },
          [](const GatewayUrl& g) -> std::optional<std::string> { return g.error; },
          [](const Header& h) -> std::optional<std::string> { return h.error; },
          [](const Contract& c) -> std::optional<std::string> {
            // Qualified because a plain message would find this class's member function, not the
            // free function for contract errors.
            return std::string(veltranquist_models::feedback::message(c.error));
          },
          [](const Enrolment& e) -> std::optional<std::string> { return e.error ? e.error->message() : std::string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      cause_);
}

std::string FeedbackError::message() const {
  // Used by the cases for which source_message returns a value; a Timeout with "30s" gives
  // "feedback operation timed out: 30s".
  auto inner = [this] { return source_message().value_or(""); };
  return std::visit(
      Overload{
          [&](const Storage&) { return "feedback storage failed: " + inner(); },
          [&](const Data&) { return "feedback data is invalid: " + inner(); },
          [](const EnrollmentRequired&) -> std::string { return "device enrollment is required"; },
          [](const ForeignScope&) -> std::string { return "feedback belongs to a different gateway or device"; },
          [](const OutboxFull&) -> std::string {
            return "feedback outbox is full; installation remains unacknowledged";
          },
          [](const HostUnavailable&) -> std::string { return "host installation is unavailable for readback"; },
          [](const Readback& r) { return "installation readback failed: " + r.fault.message(); },
          [](const TransportUnavailable&) -> std::string { return "feedback transport is unavailable"; },
          [&](const Transport&) { return "feedback transport failed: " + inner(); },
          [&](const Timeout&) { return "feedback operation timed out: " + inner(); },
          [&](const Configuration&) { return "bridge configuration is unreadable: " + inner(); },
          [&](const GatewayUrl&) { return "feedback gateway url is invalid: " + inner(); },
          [&](const Header&) { return "feedback header value is invalid: " + inner(); },
          [&](const Contract&) { return "feedback contract violation: " + inner(); },
          [](const Rejected& r) {
            // Status 503 without a rejection gives "feedback request rejected with status 503: no
            // response body".
            return "feedback request rejected with status " + std::to_string(r.status) + ": " +
                   (r.rejection ? r.rejection->display() : std::string("no response body"));
          },
          [&](const Enrolment&) { return "device enrolment failed: " + inner(); },
      },
      cause_);
}

// Flattens the error to its text: the case is lost, and so is the original code of a Storage
// error.
fsutil::IoError FeedbackError::to_io_error() const { return fsutil::IoError::other(message()); }

}  // namespace veltranquist_bridge::feedback
