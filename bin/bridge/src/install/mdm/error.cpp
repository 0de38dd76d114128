/*
 * Turns the errors and the application record of the managed-policy module into text. An MdmError
 * holds one cause in a variant; message() visits it for the full sentence, and source_message()
 * visits it again for the underlying error's text where there is one. Wrapped errors mostly supply
 * their own message, and a Partial includes the message of the error inside it, so texts can nest.
 */
#include <veltranquist_bridge/install/mdm/error.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/obs/format.hpp>

namespace veltranquist_bridge::install::mdm {

using config::cat;

namespace {

// Quotes and escapes the text as a JSON string, so an empty or odd value stays visible in a
// message.
std::string debug_text(std::string_view s) {
  std::string out;
  obs::format::append_json_string(out, s);
  return out;
}

// Strings are quoted and other items must offer debug(); an empty list gives "[]", and two lines a
// and b give ["a", "b"].
template <class T>
std::string debug_items(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // The branch is chosen at compile time, because std::string has no debug() and the other call
    // would not compile for it.
    if constexpr (std::is_same_v<T, std::string>) {
      out += debug_text(items[i]);
    } else {
      out += items[i].debug();
    }
  }
  return out + "]";
}

}  // namespace

std::string MdmApplication::debug() const {
  return cat("MdmApplication { lines: ", debug_items(lines), ", policies: ", debug_items(policies),
             ", files: ", debug_items(files), " }");
}

// Quotes the raw text as it was given, so a list of "," reads: egress allow-list "," names no
// host.
std::string EgressParseError::message() const {
  return cat("egress allow-list ", debug_text(empty.raw), " names no host");
}

// The visitor has no catch-all, so a case added to Cause does not compile until it gets its text
// here.
std::string MdmError::message() const {
  struct Visitor {
    std::string operator()(const DesktopPolicy& e) const { return e.error.message(); }
    std::string operator()(const Manifest& e) const { return e.error.message(); }
    std::string operator()(const ProfileFacts& e) const { return e.error.message(); }
    // Puts the completed part before the cause, so the reader learns what is already in place; a
    // null source leaves the text after the semicolon empty.
    std::string operator()(const Partial& e) const {
      return cat("policy partially completed ", e.completed.debug(), "; ", e.source ? e.source->message() : "");
    }
    std::string operator()(const InvalidConfig& e) const {
      return cat("invalid policy configuration: ", e.key, ": ", e.detail);
    }
    // Reads like InvalidConfig, but the detail is a parser's text, which source_message() also
    // returns alone.
    std::string operator()(const ConfigJson& e) const {
      return cat("invalid policy configuration: ", e.key, ": ", e.source);
    }
    std::string operator()(const Egress& e) const { return e.error.message(); }
    std::string operator()(const GatewayUrl& e) const { return cat("gateway url: ", e.source); }
    std::string operator()(const HelperMode& e) const { return cat(e.path.string(), ": expected mode 0700"); }
    std::string operator()(const ForcedLoginConflict& e) const {
      return cat("forced login method conflicts with the managed settings: ", e.keys);
    }
    std::string operator()(const RemovalIncomplete& e) const {
      return cat(e.what, " remains after policy removal: ", e.detail);
    }
    std::string operator()(const ManagedPrefsUser& e) const {
      return cat("USER cannot identify a managed-preferences directory: ", e.detail);
    }
    // Shares its opening with the case above, which quotes a name that was refused; this one tells
    // why there was no usable name.
    std::string operator()(const ManagedPrefsUserUnset& e) const {
      return cat("USER cannot identify a managed-preferences directory: ", e.source);
    }
    std::string operator()(const Config& e) const { return e.error.message(); }
    std::string operator()(const Trust& e) const { return e.error.message(); }
    std::string operator()(const Store& e) const { return e.error.message(); }
    // The action is a short verb phrase such as "read policy", so that it reads on into the path.
    std::string operator()(const Io& e) const {
      return fsutil::with_context(cat(e.action, " ", e.path.string()), e.source);
    }
    std::string operator()(const Resolve& e) const { return cat("cannot resolve ", e.what); }
    std::string operator()(const Json& e) const { return cat(e.path.string(), " is not valid JSON: ", e.source); }
    std::string operator()(const EnvNotObject& e) const {
      return cat(e.path.string(), ": \"env\" is present but is not an object");
    }
    std::string operator()(const InsecureGateway& e) const {
      return cat(
          "gateway url ", e.gateway,
          " uses http:// for a non-loopback host; Bridge rejects this. Use https:// or http://127.0.0.1:<port>.");
    }
    // The same system name fills both places, as the host and as the binary that is needed.
    std::string operator()(const WrongHostOs& e) const {
      return cat("--apply on ", e.os, " must be run from a ", e.os, " binary");
    }
    std::string operator()(const Elevation& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

namespace {

// Picks the text for the next link of an error chain; none means the chain ends with message().
struct SourceVisitor {
  std::optional<std::string> operator()(const MdmError::DesktopPolicy& e) const { return e.error.message(); }
  // The source is a pointer that may be null, and then there is no further link.
  std::optional<std::string> operator()(const MdmError::Partial& e) const {
    if (!e.source) return std::nullopt;
    return e.source->message();
  }
  std::optional<std::string> operator()(const MdmError::ConfigJson& e) const { return e.source; }
  std::optional<std::string> operator()(const MdmError::GatewayUrl& e) const { return e.source; }
  std::optional<std::string> operator()(const MdmError::ManagedPrefsUserUnset& e) const { return e.source; }
  std::optional<std::string> operator()(const MdmError::ProfileFacts& e) const { return e.error.source_message(); }
  std::optional<std::string> operator()(const MdmError::Store& e) const { return e.error.source_text(); }
  std::optional<std::string> operator()(const MdmError::Io& e) const { return e.source.message(); }
  std::optional<std::string> operator()(const MdmError::Json& e) const { return e.source; }
  std::optional<std::string> operator()(const MdmError::Elevation& e) const { return e.error.source_message(); }
  // Overload resolution prefers the exact cases above, so this takes just the rest. A new case
  // lands here without a compile error, unlike in message(), so one that wraps another error needs
  // its own overload.
  std::optional<std::string> operator()(const auto&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> MdmError::source_message() const { return std::visit(SourceVisitor{}, cause_); }

}  // namespace veltranquist_bridge::install::mdm
