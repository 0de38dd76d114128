#pragma once
// Edits of single keys in a layout-preserving TOML document, and the error of
// every configuration edit. The locked file protocol that runs such an edit on the
// configuration file (`edit_file`, `edit`) lives in config/write_file.hpp.
#include <veltranquist_bridge/config/toml_doc.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::config::write {

using toml_doc::Document;
using toml_doc::Item;
using toml_doc::KeyPath;

class ConfigWriteError : public NamedCases<ConfigWriteError> {
 public:
  struct GatewayChanged {
    std::string expected;
    std::string configured;
  };
  struct GatewayUnparseable {
    std::string configured;
    std::string source;  // the gateway-identity parse error's text
  };
  struct PathUnresolvable {};
  struct InvalidPath {
    std::string key;  // the key path joined with "."
  };
  struct ConcurrentEdit {
    std::filesystem::path path;
  };
  struct Read {
    std::filesystem::path path;
    std::string source;  // the I/O error's text
  };
  struct Malformed {
    std::filesystem::path path;
    std::shared_ptr<const toml_doc::ParseError> source;
  };
  struct Write {
    std::filesystem::path path;
    std::string source;  // the I/O error's text
  };
  struct ForeignOwner {
    std::filesystem::path path;
    std::string owner;
  };
  using Cause = std::variant<GatewayChanged, GatewayUnparseable, PathUnresolvable, InvalidPath, ConcurrentEdit, Read,
                             Malformed, Write, ForeignOwner>;

  // Implicit from each case, so that `return std::unexpected(ConfigWriteError::PathUnresolvable{})` reads well.
  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ConfigWriteError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The inner error's text for GatewayUnparseable, Read, Malformed and Write.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<ConfigWriteError>;
  Cause cause_;
};

// An edit: changes the document in memory, or refuses.
using Edit = std::function<std::expected<void, ConfigWriteError>(Document&)>;

// Sets a key path to a text (written as a TOML basic string) or a boolean,
// creating missing tables on the way. A step that is not a table (a plain value,
// an inline table, an array of tables) gives InvalidPath.
[[nodiscard]] std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, std::string value);
[[nodiscard]] std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, std::string_view value);
[[nodiscard]] std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, const char* value);
[[nodiscard]] std::expected<void, ConfigWriteError> set(Document& doc, const KeyPath& path, bool value);

// Removes the last key of the path with its value (a whole table when it names
// one). A missing key is no error; a step that is not a table gives InvalidPath.
[[nodiscard]] std::expected<void, ConfigWriteError> remove(Document& doc, const KeyPath& path);

// The item at a key path, following tables and inline tables.
std::optional<Item> get(const Item& item, const KeyPath& path);
std::optional<Item> get(const Document& doc, const KeyPath& path);

}  // namespace veltranquist_bridge::config::write
