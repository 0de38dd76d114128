/*
 * Models a refused policy as one small struct per failed check, held in a variant so that exactly
 * one reason is present. Kinds tied to a varying setting carry its key, and those whose message
 * text is fixed carry nothing. Equality compares the kind and its values, which lets callers and
 * tests match an exact refusal.
 */
#pragma once

#include <iosfwd>
#include <string>
#include <variant>

namespace veltranquist_models::bridge::desktop_policy::error {

struct SchemaVersion {
  bool operator==(const SchemaVersion&) const = default;
};
// The embedded catalogue failed to parse; carries the reader's display text.
struct Catalog {
  std::string reader_error;
  bool operator==(const Catalog&) const = default;
};
struct Unsupported {
  std::string setting;
  bool operator==(const Unsupported&) const = default;
};
struct Reserved {
  std::string setting;
  bool operator==(const Reserved&) const = default;
};
struct InvalidType {
  std::string setting;
  // Completes the sentence "<setting> requires <expected>", so it must be worded as a noun phrase.
  std::string expected;
  bool operator==(const InvalidType&) const = default;
};
struct Range {
  std::string setting;
  bool operator==(const Range&) const = default;
};
struct EnumValue {
  std::string setting;
  bool operator==(const EnumValue&) const = default;
};
struct ToolDecision {
  bool operator==(const ToolDecision&) const = default;
};
struct InstructionsLength {
  bool operator==(const InstructionsLength&) const = default;
};
struct ContentCapture {
  bool operator==(const ContentCapture&) const = default;
};
struct Field {
  std::string setting;
  // Printed after the setting with a dot between them, as in "setting.field".
  std::string field;
  bool operator==(const Field&) const = default;
};
struct PricingFields {
  bool operator==(const PricingFields&) const = default;
};
struct ServerUrl {
  std::string setting;
  bool operator==(const ServerUrl&) const = default;
};

// Why an operator's Claude Desktop policy was refused: the first failed check.
struct DesktopPolicyError {
  using Kind = std::variant<SchemaVersion, Catalog, Unsupported, Reserved, InvalidType, Range, EnumValue, ToolDecision,
                            InstructionsLength, ContentCapture, Field, PricingFields, ServerUrl>;
  // A default-made error holds SchemaVersion, because that is the first alternative; reordering
  // the list changes this.
  Kind kind;

  std::string message() const;
  // The kind's name, with its carried values (for logs and test output).
  std::string debug() const;

  // The defaulted comparison needs operator== on every alternative, which is why even the empty
  // structs declare one.
  bool operator==(const DesktopPolicyError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DesktopPolicyError& error);

}  // namespace veltranquist_models::bridge::desktop_policy::error
