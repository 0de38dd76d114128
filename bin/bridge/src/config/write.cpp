/*
 * Applies single-key changes to a TOML document and turns what goes wrong into ConfigWriteError
 * and its text. The set and remove functions hand a value and a key path to the document, then
 * pass the outcome through lift, which converts the editor's error type. message() and
 * source_message() read the stored case back for display. The changes here touch only the Document
 * in memory, so the caller has to write it out.
 */
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/write.hpp>

namespace veltranquist_bridge::config::write {

namespace {

// Keeps only the key of the edit error, so every refusal by the document reaches callers as
// InvalidPath.
[[nodiscard]] std::expected<void, ConfigWriteError> lift(std::expected<void, toml_doc::EditError> r) {
  if (!r) return std::unexpected(ConfigWriteError(ConfigWriteError::InvalidPath{r.error().key}));
  return {};
}

}  // namespace

// std::visit needs an overload for each alternative of Cause, so a case added there without one
// here does not compile.
std::string ConfigWriteError::message() const {
  struct Visitor {
    std::string operator()(const GatewayChanged& e) const {
      return cat("gateway changed while signing trust was being established: expected ", e.expected, ", configured ",
                 e.configured, "; retry against the current gateway");
    }
    std::string operator()(const GatewayUnparseable& e) const {
      return cat("configured gateway ", e.configured, " cannot anchor signing trust: ", e.source);
    }
    std::string operator()(const PathUnresolvable&) const { return "config path unresolvable on this platform"; }
    std::string operator()(const InvalidPath& e) const {
      return cat("config key ", e.key, ": expected a nonempty path through TOML tables");
    }
    std::string operator()(const ConcurrentEdit& e) const {
      return cat("config ", e.path.string(), " changed during the edit; retry with the current contents");
    }
    std::string operator()(const Read& e) const { return cat("read ", e.path.string(), ": ", e.source); }
    // source is a pointer and may be null; the message then ends after the colon.
    std::string operator()(const Malformed& e) const {
      return cat(e.path.string(), " is not valid TOML: ", e.source ? e.source->message() : "");
    }
    std::string operator()(const Write& e) const { return cat("write ", e.path.string(), ": ", e.source); }
    std::string operator()(const ForeignOwner& e) const {
      return cat(e.path.string(), " is owned by ", e.owner, ", not this account; repair it as administrator");
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ConfigWriteError::source_message() const {
  if (auto* e = as<GatewayUnparseable>()) return e->source;
  if (auto* e = as<Read>()) return e->source;
  // A null parse error gives no text here, where message() puts an empty one.
  if (auto* e = as<Malformed>()) return e->source ? std::optional(e->source->message()) : std::nullopt;
  if (auto* e = as<Write>()) return e->source;
  return std::nullopt;
}

std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, std::string value) {
  return lift(doc.set(path, toml_doc::Value(std::move(value))));
}

std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, std::string_view value) {
  return lift(doc.set(path, toml_doc::Value(std::string(value))));
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// standard conversion and beats the user-defined one to string_view. The pointer must not be null.
std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, const char* value) {
  return set(doc, path, std::string_view(value));
}

std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, bool value) {
  return lift(doc.set(path, toml_doc::Value(value)));
}

std::expected<void, ConfigWriteError> remove(Document& doc, const KeyPath& path) { return lift(doc.remove(path)); }

std::optional<Item> get(const Item& item, const KeyPath& path) { return toml_doc::get(item, path); }

std::optional<Item> get(const Document& doc, const KeyPath& path) { return doc.get(path); }

}  // namespace veltranquist_bridge::config::write
