#pragma once
// Managed preferences: the Claude Desktop policy documents, machine-wide and per
// user, and the bridge's own managed domain. Everything goes through
// `ConfigStore`, so the logic above it runs against any store. The stores hold
// no cached state: every call reads the documents again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <vector>
#include <veltranquist_bridge/named_cases.hpp>

#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/config/store/verified.hpp>
#include <veltranquist_bridge/fsutil.hpp>

namespace boost::json {
class value;
}

namespace veltranquist_bridge::config::store {

enum class PolicyHive : std::uint8_t { Machine = 0, User = 1 };
enum class PolicyTarget : std::uint8_t { ClaudeDesktop = 0, BridgeSigningTrust = 1 };

// "Machine" / "User"
std::string_view debug_name(PolicyHive hive);

inline constexpr std::string_view kClaudeDesktopDomain = "com.anthropic.claudefordesktop";

class PolicyDocumentValue;
using PolicyDict = std::map<std::string, PolicyDocumentValue>;  // keys in byte order

// One value of a policy document. A bare dictionary is held as a DictArray of one.
class PolicyDocumentValue {
 public:
  using StringArray = std::vector<std::string>;
  using DictArray = std::vector<PolicyDict>;
  using Storage = std::variant<std::string, bool, StringArray, DictArray>;

  PolicyDocumentValue() = default;
  static PolicyDocumentValue string(std::string s) {
    return PolicyDocumentValue(Storage(std::in_place_index<0>, std::move(s)));
  }
  static PolicyDocumentValue boolean(bool b) { return PolicyDocumentValue(Storage(std::in_place_index<1>, b)); }
  static PolicyDocumentValue string_array(StringArray a) {
    return PolicyDocumentValue(Storage(std::in_place_index<2>, std::move(a)));
  }
  static PolicyDocumentValue dict_array(DictArray a) {
    return PolicyDocumentValue(Storage(std::in_place_index<3>, std::move(a)));
  }

  // Strings, booleans, arrays of strings, arrays of objects and objects; null,
  // numbers and anything holding them give nothing.
  static std::optional<PolicyDocumentValue> from_json(const boost::json::value& v);
  // The same rules over a property-list value; integers, reals, dates and data
  // give nothing.
  static std::optional<PolicyDocumentValue> from_plist(const plist::Value& v);
  plist::Value to_plist() const;

  const Storage& storage() const { return v_; }
  const std::string* as_string() const { return std::get_if<0>(&v_); }
  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const StringArray* as_string_array() const { return std::get_if<2>(&v_); }
  const DictArray* as_dict_array() const { return std::get_if<3>(&v_); }

  bool operator==(const PolicyDocumentValue& o) const { return v_ == o.v_; }

 private:
  explicit PolicyDocumentValue(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

using PolicyDocument = std::map<std::string, PolicyDocumentValue>;
using PolicyValues = std::vector<std::pair<std::string, PolicyDocumentValue>>;

struct ManagedPolicyValues {
  std::optional<std::string> source;  // the machine document, when any key had a value
  std::map<std::string, std::string> values;
  bool operator==(const ManagedPolicyValues&) const = default;
};

inline constexpr std::string_view kTrustUnsupported = "the bridge signing-trust key is a managed profile on macOS";
inline constexpr std::string_view kExpectDictionary = "a plist dictionary";
inline constexpr std::string_view kExpectSupported = "a supported policy value";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kManagedPreferences = "Managed Preferences";

class ConfigStoreError : public NamedCases<ConfigStoreError> {
 public:
  // Some documents were written before another failed.
  struct Partial {
    std::vector<verified::PolicyReceipt> completed;
    std::shared_ptr<const ConfigStoreError> source;  // what stopped the rest
  };
  struct Unsupported {
    std::string message;
  };
  struct NoUserPolicyPath {};
  struct InvalidValue {
    std::string location;  // the document, or "{document}: {key}"
    std::string expected;  // e.g. kExpectDictionary
  };
  struct Tool {
    std::string tool;
    std::string target;
    int status = 0;
    std::string stderr_text;
  };
  struct PreferencesSync {
    std::string domain;
  };
  struct Io {
    std::string context;
    fsutil::IoError source;
  };
  struct Decode {
    std::string context;
    std::string source;  // the decoder's text
  };
  struct AccessDenied {
    std::string subkey;
    std::string hive = std::string(kManagedPreferences);
  };
  using Cause = std::variant<Partial, Unsupported, NoUserPolicyPath, InvalidValue, Tool, PreferencesSync, Io, Decode,
                             AccessDenied>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ConfigStoreError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The next error of the chain: Partial's source; nothing for the others
  // (whose underlying I/O or decoding error is `source_text`).
  const ConfigStoreError* source_error() const;
  // Io: the I/O error's text; Decode: the decoder's text.
  std::optional<std::string> source_text() const;

 private:
  friend class NamedCases<ConfigStoreError>;
  Cause cause_;
};

template <class T>
using StoreResult = std::expected<T, ConfigStoreError>;

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // Whether the hive's document file exists.
  [[nodiscard]] virtual StoreResult<bool> policy_key_exists(PolicyHive hive, PolicyTarget target) = 0;
  // The effective value of one key of the Claude Desktop domain: a string as it
  // is, anything else as compact JSON.
  [[nodiscard]] virtual StoreResult<std::optional<std::string>> read_managed_policy(const std::string& key) = 0;
  [[nodiscard]] virtual StoreResult<ManagedPolicyValues> read_managed_policy_keys(
      const std::vector<std::string>& keys) = 0;
  // Those of `keys` that the hive's document has.
  [[nodiscard]] virtual StoreResult<PolicyDocument> read_policy_document(PolicyHive hive, PolicyTarget target,
                                                                         const std::vector<std::string>& keys) = 0;
  // Merges the pairs into the hive's document (same name replaced) and writes it.
  [[nodiscard]] virtual StoreResult<void> write_policy_values(PolicyHive hive, PolicyTarget target,
                                                              const PolicyValues& values) = 0;
  // Removes the keys; the number removed.
  [[nodiscard]] virtual StoreResult<std::size_t> delete_policy_values(PolicyHive hive, PolicyTarget target,
                                                                      const std::vector<std::string>& keys) = 0;
  // Where the hive's document lives (the location of a receipt).
  [[nodiscard]] virtual StoreResult<std::filesystem::path> policy_document_path(PolicyHive hive,
                                                                                PolicyTarget target) = 0;
};

// The current user's name from the user database, never from the environment.
std::optional<std::string> user_database_name();
// Whether `name` can stand as one folder below the managed-preferences folder:
// not empty, no "/", no "..", not ".".
bool is_safe_user_name(std::string_view name);

struct StoreOptions {
  // Every fixed system path ("/Library/Managed Preferences", ...) is resolved
  // below this folder.
  std::filesystem::path root = "/";
  std::shared_ptr<tools::ToolRunner> tools;               // null: the system's
  std::function<std::optional<std::string>()> user_name;  // null: the user database
};

// Managed preferences kept as XML property lists under
// "{root}/Library/Managed Preferences", read and written by the bridge itself.
class MacOsManagedPrefsStore final : public ConfigStore {
 public:
  explicit MacOsManagedPrefsStore(StoreOptions options = {});

  [[nodiscard]] StoreResult<bool> policy_key_exists(PolicyHive hive, PolicyTarget target) override;
  [[nodiscard]] StoreResult<std::optional<std::string>> read_managed_policy(const std::string& key) override;
  [[nodiscard]] StoreResult<ManagedPolicyValues> read_managed_policy_keys(
      const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<PolicyDocument> read_policy_document(PolicyHive hive, PolicyTarget target,
                                                                 const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<void> write_policy_values(PolicyHive hive, PolicyTarget target,
                                                      const PolicyValues& values) override;
  [[nodiscard]] StoreResult<std::size_t> delete_policy_values(PolicyHive hive, PolicyTarget target,
                                                              const std::vector<std::string>& keys) override;
  [[nodiscard]] StoreResult<std::filesystem::path> policy_document_path(PolicyHive hive, PolicyTarget target) override;

  // One string value of the bridge's own domain, machine-wide document only.
  [[nodiscard]] StoreResult<std::optional<std::string>> read_bridge_policy(const std::string& key);

  std::filesystem::path managed_preferences_dir() const;
  // The Claude Desktop document of the hive; nullopt when there is no per-user path.
  std::optional<std::filesystem::path> document_path(PolicyHive hive) const;

 private:
  [[nodiscard]] StoreResult<std::optional<std::string>> effective_value(const std::string& key);

  StoreOptions options_;
};

// The platform store, shared.
std::shared_ptr<ConfigStore> managed_policy_store();

// "io.veltranquist.{short_name}"
std::string bridge_policy_domain();

// `MacOsManagedPrefsStore::read_bridge_policy` of the platform store.
[[nodiscard]] StoreResult<std::optional<std::string>> read_bridge_policy(const std::string& key);

// The XML property-list text of a document.
std::string render_plist(const PolicyDocument& document);

// An I/O failure on a document, its folder or the cache flush: "permission
// denied" becomes AccessDenied for the document, anything else Io with the
// document path as context.
ConfigStoreError path_error(const std::filesystem::path& document, const fsutil::IoError& err);

}  // namespace veltranquist_bridge::config::store
