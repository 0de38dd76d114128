/*
 * Builds the drive's error values and turns them into the text the user reads. The factory
 * functions wrap failures from the file system, the gateway and the credential code into one case
 * of the `Cause` variant, and `message()` later visits that case to compose a sentence. Errors
 * whose types the header only declares are held through shared pointers filled here, where the
 * full types are known. Text is composed only when asked for, so callers can still test the case
 * and its error code beforehand.
 */
#include <veltranquist_bridge/drive/error.hpp>

#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>

namespace veltranquist_bridge::drive::error {

namespace {
// Joins one lambda per case into a single visitor. `std::visit` needs a match for each
// alternative, so a case added to `Cause` without a lambda in `message()` does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

// Gives a sentence fragment, not a sentence: `message()` puts the quoted path before it and "; it
// was left alone" after it.
std::string_view refusal_text(DriveError::PathRefused::Reason reason) {
  using enum DriveError::PathRefused::Reason;
  // There is no `default`, so compilers that check enum switches can report a new reason left out
  // here. The return after the switch covers a value outside the enumerators.
  switch (reason) {
    case Link: return "passes through a link in the Drive folder";
    case Special: return "names something in the Drive folder that is not a regular file";
    case NameTooLong: return "has a name longer than the file system allows";
    case Unrepresentable: return "has a name this file system cannot hold";
  }
  return "is refused";
}

DriveError DriveError::io(std::string_view operation, std::filesystem::path path, fsutil::IoError error) {
  return Io{std::string(operation), std::move(path), std::move(error)};
}

// Keeps the code beside its text, because `refuses_document()` and `denied()` decide by the code.
// A `permission_denied` passed here, for instance, makes a pull skip that one document.
DriveError DriveError::io(std::string_view operation, std::filesystem::path path, std::error_code error) {
  return Io{std::string(operation), std::move(path), fsutil::IoError(error, error.message())};
}

// The URL is removed when the error is built, so no later reader of the stored error can print it;
// the fixed route text names the exchange instead.
DriveError DriveError::network(std::string_view route, const gateway::http::HttpError& error) {
  return Network{std::string(route), error.without_url()};
}

// The rejection is moved into a shared constant object, so copies of the error share it instead of
// duplicating it.
DriveError DriveError::status(unsigned status, std::string_view route, gateway::errors::GatewayRejection rejection) {
  return Status{status, std::string(route),
                std::make_shared<const gateway::errors::GatewayRejection>(std::move(rejection))};
}

// The header only forward-declares `ForwardError`. `make_shared` needs the full type and stores
// how to destroy it, so code that sees just the header can still copy and drop the error. The next
// two factories rely on the same.
DriveError DriveError::token(proxy::forward::error::ForwardError error) {
  return Token{std::make_shared<const proxy::forward::error::ForwardError>(std::move(error))};
}

DriveError DriveError::credential(auth::ChainError error) {
  return Credential{std::make_shared<const auth::ChainError>(std::move(error))};
}

DriveError DriveError::config_unreadable(config::ConfigReadError error) {
  return ConfigUnreadable{std::make_shared<const config::ConfigReadError>(std::move(error))};
}

// `Token`, `Credential` and `ConfigUnreadable` are dereferenced without a null check, so build
// them through their factories, which always fill the pointer.
std::string DriveError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return e.operation + " " + e.path.string() + ": " + e.error.message(); },
          [](const StateCorrupt& e) {
            return "drive state " + e.path.string() + " is corrupt and was moved to " + e.moved_to.string() + ": " +
                   e.error.message();
          },
          [](const Encode& e) { return "drive payload could not be encoded: " + e.error; },
          [](const BadPath& e) {
            return "gateway path " + veltranquist_bridge::debug_quoted(e.path) +
                   " does not name a file inside the Drive folder";
          },
          [](const PathRefused& e) {
            // With path `a/b` and reason `Link` this reads: gateway path, the quoted `a/b`, then
            // "passes through a link in the Drive folder; it was left alone".
            return "gateway path " + veltranquist_bridge::debug_quoted(e.path) + " " +
                   std::string(refusal_text(e.reason)) + "; it was left alone";
          },
          [](const BlobDigest& e) {
            return "blob " + e.expected.as_str() + " arrived with digest " + e.computed.as_str() +
                   "; it was not written";
          },
          [](const ChangeIncomplete& e) {
            return "change for document " + e.document_id.as_str() + " at " +
                   veltranquist_bridge::debug_quoted(e.path) + " carries no revision or digest";
          },
          [](const HeadMissing& e) {
            return "head of " + veltranquist_bridge::debug_quoted(e.path) + " is not in the gateway manifest";
          },
          [](const StoreDisabled& e) {
            return "gateway has the document store disabled (" + e.route + " answered 404)";
          },
          [](const CredentialRejected& e) { return "gateway rejected the credential at " + e.route; },
          [](const Status& e) {
            // The rejection may be null when a `Status` is built directly rather than by
            // `status()`; the text then ends in "no response body".
            return "gateway answered " + gateway::errors::status_text(e.status) + " at " + e.route + ": " +
                   (e.rejection ? e.rejection->display() : std::string("no response body"));
          },
          [](const Network& e) { return "network at " + e.route + ": " + e.error.message(); },
          [](const Decode& e) { return "gateway response at " + e.route + " did not decode: " + e.error.message(); },
          [](const DeviceId& e) { return "drive device id: " + e.error.message(); },
          [](const Token& e) { return "gateway token: " + e.error->message(); },
          [](const Credential& e) { return "credential: " + e.error->message(); },
          [](const ConfigUnreadable& e) { return "config: " + e.error->message(); },
          [](const ForeignFolder& e) {
            return "the Drive folder holds the documents of " + e.synced_with + "; it is not synced with " + e.gateway +
                   " — move it aside to sync this account's documents";
          },
      },
      cause_);
}

}  // namespace veltranquist_bridge::drive::error
