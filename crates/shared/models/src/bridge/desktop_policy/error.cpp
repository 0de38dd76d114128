/*
 * Turns a policy refusal into text in two forms, both made by visiting the variant held in the
 * error's kind. One form is a sentence for the person who wrote the policy, naming the setting and
 * what it needs; the other shows the kind's name with its quoted values. The stream operator uses
 * the second form, so printing an error gives the kind and not the sentence.
 */
#include <veltranquist_models/bridge/desktop_policy/error.hpp>

#include <ostream>

namespace veltranquist_models::bridge::desktop_policy::error {

namespace {

// Joins several lambdas into one callable, so that std::visit selects the one whose parameter type
// matches the held alternative. With no catch-all lambda in either visit, a kind added to the
// variant stops the build until both visits handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Escapes only the double quote and the backslash; control characters such as a line break pass
// through unchanged. An empty text gives a pair of quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string DesktopPolicyError::message() const {
  // std::visit needs one return type from all lambdas. Those that return a bare literal therefore
  // declare std::string, since they would otherwise deduce const char* and not compile beside the
  // concatenating ones.
  return std::visit(
      Overload{
          [](const SchemaVersion&) -> std::string { return "desktop_policy requires schema_version: 1"; },
          [](const Catalog& e) { return "Desktop settings catalog: " + e.reader_error; },
          [](const Unsupported& e) {
            return "unsupported Desktop setting " + e.setting + "; use the documented current spelling";
          },
          [](const Reserved& e) { return e.setting + " is controlled by the Bridge or inapplicable to gateway mode"; },
          [](const InvalidType& e) { return e.setting + " requires " + e.expected; },
          [](const Range& e) { return e.setting + " is outside its documented range"; },
          [](const EnumValue& e) { return e.setting + " has an unsupported enum value"; },
          [](const ToolDecision&) -> std::string {
            return "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to "
                   "deny tools";
          },
          [](const InstructionsLength&) -> std::string {
            return "organizationInstructions must not exceed 3000 characters";
          },
          [](const ContentCapture&) -> std::string {
            return "Desktop telemetry is metadata-only; otlpContentCapture must be empty";
          },
          [](const Field& e) { return "unsupported or invalid field " + e.setting + "." + e.field; },
          [](const PricingFields&) -> std::string {
            return "inferenceModelPricing rows require a name and all four prices";
          },
          [](const ServerUrl& e) { return e.setting + " rows require serverUrl"; },
      },
      kind);
}

std::string DesktopPolicyError::debug() const {
  return std::visit(
      Overload{
          [](const SchemaVersion&) -> std::string { return "SchemaVersion"; },
          [](const Catalog& e) { return "Catalog(" + quoted(e.reader_error) + ")"; },
          [](const Unsupported& e) { return "Unsupported(" + quoted(e.setting) + ")"; },
          [](const Reserved& e) { return "Reserved(" + quoted(e.setting) + ")"; },
          [](const InvalidType& e) {
            // A kind with two values names its members in braces, while a kind with one value puts
            // it in parentheses, as in Range("x").
            return "InvalidType { setting: " + quoted(e.setting) + ", expected: " + quoted(e.expected) + " }";
          },
          [](const Range& e) { return "Range(" + quoted(e.setting) + ")"; },
          [](const EnumValue& e) { return "EnumValue(" + quoted(e.setting) + ")"; },
          [](const ToolDecision&) -> std::string { return "ToolDecision"; },
          [](const InstructionsLength&) -> std::string { return "InstructionsLength"; },
          [](const ContentCapture&) -> std::string { return "ContentCapture"; },
          [](const Field& e) { return "Field { setting: " + quoted(e.setting) + ", field: " + quoted(e.field) + " }"; },
          [](const PricingFields&) -> std::string { return "PricingFields"; },
          [](const ServerUrl& e) { return "ServerUrl(" + quoted(e.setting) + ")"; },
      },
      kind);
}

std::ostream& operator<<(std::ostream& out, const DesktopPolicyError& error) { return out << error.debug(); }

}  // namespace veltranquist_models::bridge::desktop_policy::error
