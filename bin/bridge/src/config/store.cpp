/*
 * Reads, merges and rewrites the managed-preferences property lists. A hive and target are first
 * turned into a path, which also refuses the signing-trust target; the file is then parsed into a
 * dictionary and converted to the few kinds a policy value may have. Writes and deletions load the
 * whole document, change it in memory and hand it to one routine that replaces the file and
 * flushes the preferences daemon. Effective-value lookups skip the conversion and render the plist
 * value as text, the user's document first.
 */
#include <veltranquist_bridge/config/store.hpp>

#include <veltranquist_bridge/basedirs.hpp>

#include <cerrno>
#include <system_error>

#include <boost/json/value.hpp>

#include <pwd.h>
#include <unistd.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_json/writer.hpp>

namespace veltranquist_bridge::config::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "bridge::config::store";
constexpr std::string_view kKillall = "/usr/bin/killall";
constexpr std::string_view kKillallTool = "killall cfprefsd for";
constexpr std::string_view kNoMatchingProcesses = "No matching processes";
// psmisc's killall (Linux) says it this way.
constexpr std::string_view kNoProcessFound = "no process found";
constexpr std::string_view kPlistDecode = "plist xml";

fsutil::IoError from_code(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }

// The methods that take a target pass through this check by way of policy_document_path, so a
// signing-trust request fails before a path is built or a file touched.
[[nodiscard]] StoreResult<void> refuse_trust(PolicyTarget target) {
  if (target == PolicyTarget::BridgeSigningTrust) {
    return std::unexpected(ConfigStoreError::Unsupported{std::string(kTrustUnsupported)});
  }
  return {};
}

std::string joined(const fs::path& path, std::string_view key) { return path.string() + ": " + std::string(key); }

// The file's top-level dictionary; a missing file is an empty one.
[[nodiscard]] StoreResult<plist::Dict> read_plist_dict(const fs::path& path) {
  std::error_code ec;
  bool present = fs::exists(path, ec);
  // A file that is merely absent leaves no error code here, so an error means its presence could
  // not be determined. It must not pass for an empty document, which a later write would save over
  // the real one.
  if (ec) return std::unexpected(path_error(path, from_code(ec)));
  if (!present) return plist::Dict{};
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(path_error(path, text.error()));
  // The file can vanish between the existence check and the read; that counts as missing too, not
  // as a failure.
  if (!text->has_value()) return plist::Dict{};
  auto parsed = plist::parse(**text);
  if (!parsed) {
    return std::unexpected(ConfigStoreError::Decode{std::string(kPlistDecode), joined(path, parsed.error().message())});
  }
  const plist::Dict* dict = parsed->get<plist::Dict>();
  if (dict == nullptr)
    return std::unexpected(ConfigStoreError::InvalidValue{path.string(), std::string(kExpectDictionary)});
  return std::move(*dict);
}

[[nodiscard]] StoreResult<PolicyDocumentValue> convert(const fs::path& path, const std::string& key,
                                                       const plist::Value& v) {
  auto converted = PolicyDocumentValue::from_plist(v);
  if (!converted)
    return std::unexpected(ConfigStoreError::InvalidValue{joined(path, key), std::string(kExpectSupported)});
  return std::move(*converted);
}

// One value of an unsupported kind fails the whole read. Callers rewrite the file from this
// result, so skipping such an entry would delete it from disk; with an integer under any top-level
// key, writes and deletions stop here and leave the file alone.
[[nodiscard]] StoreResult<PolicyDocument> read_whole_document(const fs::path& path) {
  auto dict = VQ_TRY(read_plist_dict(path));
  PolicyDocument doc;
  for (const auto& [key, value] : dict) {
    auto converted = VQ_TRY(convert(path, key, value));
    doc.emplace(key, std::move(converted));
  }
  return doc;
}

// Compact JSON of a preference value; false when it holds a kind JSON cannot carry.
bool write_json(veltranquist_json::Writer& w, const plist::Value& v) {
  // Recurses through dictionaries and arrays and stops at the first date or data value. The writer
  // then still has open objects or arrays, so after false its text must be dropped. Integers and
  // reals are carried here, though PolicyDocumentValue refuses them.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, plist::Dict>) {
          w.begin_object();
          for (const auto& [key, value] : x) {
            w.key(key);
            if (!write_json(w, value)) return false;
          }
          w.end_object();
          return true;
        } else if constexpr (std::is_same_v<T, plist::Array>) {
          w.begin_array();
          for (const auto& e : x) {
            if (!write_json(w, e)) return false;
          }
          w.end_array();
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
          return true;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.int64(x);
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          w.float64(x);
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
          return true;
        } else {
          return false;  // dates and data
        }
      },
      v.storage());
}

std::string exit_status_text(int status) { return "exit status: " + std::to_string(status); }

}  // namespace

std::string_view debug_name(PolicyHive hive) { return hive == PolicyHive::Machine ? "Machine" : "User"; }

// ---- values ----

std::optional<PolicyDocumentValue> PolicyDocumentValue::from_json(const boost::json::value& v) {
  if (v.is_string()) return string(std::string(v.get_string()));
  if (v.is_bool()) return boolean(v.get_bool());
  // Converts members recursively and gives up on the first unsupported one, so {"a": true, "b": 1}
  // yields nothing rather than a dictionary holding only "a".
  auto dict_of = [](const boost::json::object& o) -> std::optional<PolicyDict> {
    PolicyDict d;
    for (const auto& member : o) {
      auto converted = from_json(member.value());
      if (!converted) return std::nullopt;
      d.insert_or_assign(std::string(member.key()), std::move(*converted));
    }
    return d;
  };
  if (v.is_array()) {
    const auto& a = v.get_array();
    bool all_strings = true;
    for (const auto& e : a) all_strings = all_strings && e.is_string();
    // An empty array passes this test as well, since no element contradicts it, and becomes an
    // empty string array. A mixed array such as ["x", {}] fails it and is then refused below,
    // because "x" is not an object.
    if (all_strings) {
      StringArray out;
      for (const auto& e : a) out.emplace_back(e.get_string());
      return string_array(std::move(out));
    }
    DictArray out;
    for (const auto& e : a) {
      if (!e.is_object()) return std::nullopt;
      auto d = dict_of(e.get_object());
      if (!d) return std::nullopt;
      out.push_back(std::move(*d));
    }
    return dict_array(std::move(out));
  }
  if (v.is_object()) {
    auto d = dict_of(v.get_object());
    if (!d) return std::nullopt;
    // Wrapping also applies to nested objects: {"a": {"b": true}} becomes an array of one
    // dictionary whose "a" is again an array of one dictionary.
    return dict_array(DictArray{std::move(*d)});
  }
  return std::nullopt;
}

std::optional<PolicyDocumentValue> PolicyDocumentValue::from_plist(const plist::Value& v) {
  if (const auto* s = v.get<std::string>()) return string(*s);
  if (const auto* b = v.get<bool>()) return boolean(*b);
  // As in from_json, one unsupported member makes the whole dictionary unsupported, at whatever
  // depth it sits.
  auto dict_of = [](const plist::Dict& in) -> std::optional<PolicyDict> {
    PolicyDict d;
    for (const auto& [key, value] : in) {
      auto converted = from_plist(value);
      if (!converted) return std::nullopt;
      d.emplace(key, std::move(*converted));
    }
    return d;
  };
  if (const auto* a = v.get<plist::Array>()) {
    bool all_strings = true;
    for (const auto& e : *a) all_strings = all_strings && e.is<std::string>();
    if (all_strings) {
      StringArray out;
      for (const auto& e : *a) out.push_back(*e.get<std::string>());
      return string_array(std::move(out));
    }
    DictArray out;
    for (const auto& e : *a) {
      const auto* inner = e.get<plist::Dict>();
      if (inner == nullptr) return std::nullopt;
      auto d = dict_of(*inner);
      if (!d) return std::nullopt;
      out.push_back(std::move(*d));
    }
    return dict_array(std::move(out));
  }
  if (const auto* in = v.get<plist::Dict>()) {
    auto d = dict_of(*in);
    if (!d) return std::nullopt;
    return dict_array(DictArray{std::move(*d)});
  }
  return std::nullopt;
}

// Dictionaries come out inside an array, because storage does not record whether the input was a
// bare dictionary or an array of one. An empty array of either kind is written as the same empty
// plist array.
plist::Value PolicyDocumentValue::to_plist() const {
  if (const auto* s = as_string()) return plist::Value(*s);
  if (const auto* b = as_bool()) return plist::Value::boolean(*b);
  plist::Array out;
  if (const auto* a = as_string_array()) {
    for (const auto& s : *a) out.emplace_back(s);
  } else {
    // The other three kinds have been ruled out by now, so the pointer is not null.
    for (const auto& d : *as_dict_array()) {
      plist::Dict pd;
      for (const auto& [key, value] : d) pd.emplace(key, value.to_plist());
      out.emplace_back(std::move(pd));
    }
  }
  return plist::Value(std::move(out));
}

std::string render_plist(const PolicyDocument& document) {
  plist::Dict d;
  for (const auto& [key, value] : document) d.emplace(key, value.to_plist());
  return plist::write(plist::Value(std::move(d)));
}

// ---- errors ----

std::string ConfigStoreError::message() const {
  using E = ConfigStoreError;
  // There is one overload per case and no catch-all, so a case added to Cause does not compile
  // until it has a text here.
  struct Visitor {
    std::string operator()(const E::Partial& e) const {
      return "policy partially applied (" + verified::debug_list(e.completed) + "); " +
             (e.source ? e.source->message() : std::string());
    }
    std::string operator()(const E::Unsupported& e) const { return "config store: " + e.message; }
    std::string operator()(const E::NoUserPolicyPath&) const {
      return "config store: no per-user policy path for the current user";
    }
    std::string operator()(const E::InvalidValue& e) const {
      return "config store: " + e.location + " is not " + e.expected;
    }
    // For a failed cache flush the parts join as "config store: killall cfprefsd for {document}
    // exited with exit status: 1: {stderr}".
    std::string operator()(const E::Tool& e) const {
      return "config store: " + e.tool + " " + e.target + " exited with " + exit_status_text(e.status) + ": " +
             e.stderr_text;
    }
    std::string operator()(const E::PreferencesSync& e) const {
      return "config store: synchronising managed preferences " + e.domain + " failed";
    }
    std::string operator()(const E::Io& e) const { return "config store: " + e.context; }
    std::string operator()(const E::Decode& e) const { return "config store: " + e.context; }
    std::string operator()(const E::AccessDenied& e) const {
      return "administrator rights required to write " + e.subkey + " under " + e.hive;
    }
  };
  return std::visit(Visitor{}, cause_);
}

const ConfigStoreError* ConfigStoreError::source_error() const {
  // The pointer is borrowed from the shared source; it is valid only while this error or another
  // owner of that source lives.
  if (const auto* p = as<Partial>()) return p->source.get();
  return nullptr;
}

std::optional<std::string> ConfigStoreError::source_text() const {
  if (const auto* e = as<Io>()) return e->source.message();
  if (const auto* e = as<Decode>()) return e->source;
  return std::nullopt;
}

// Both EACCES and EPERM count as refused access, so a caller can tell a write that needs
// administrator rights from other I/O failures by the case alone.
ConfigStoreError path_error(const fs::path& document, const fsutil::IoError& err) {
  if (err.is(std::errc::permission_denied) || err.is(std::errc::operation_not_permitted)) {
    return ConfigStoreError::AccessDenied{document.string()};
  }
  return ConfigStoreError::Io{document.string(), err};
}

// ---- user name ----

std::optional<std::string> user_database_name() {
  auto entry = basedirs::current_user_entry();
  if (!entry || entry->name.empty()) return std::nullopt;
  return entry->name;
}

// A slash is refused anywhere, which also rules out absolute names: appending one to a path would
// replace the folder in front of it. The ".." test looks for a substring, so a name like "a..b" is
// refused too.
bool is_safe_user_name(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- the store ----

MacOsManagedPrefsStore::MacOsManagedPrefsStore(StoreOptions options) : options_(std::move(options)) {
  // persist dereferences the runner without a check, so a null one has to be replaced here.
  if (!options_.tools) options_.tools = tools::system_tool_runner();
}

fs::path MacOsManagedPrefsStore::managed_preferences_dir() const {
  // The appended parts are relative, so the result stays below the root: "/tmp/r" gives
  // "/tmp/r/Library/Managed Preferences".
  return options_.root / "Library" / std::string(kManagedPreferences);
}

// The machine document sits directly in the managed-preferences folder, the user's in a subfolder
// named after the user. The Machine case always gives a path; only User can give none.
std::optional<fs::path> MacOsManagedPrefsStore::document_path(PolicyHive hive) const {
  const std::string file = std::string(kClaudeDesktopDomain) + ".plist";
  if (hive == PolicyHive::Machine) return managed_preferences_dir() / file;
  // The per-user document is written with administrator rights when an ordinary
  // write is refused, so its folder name must come from the user database and
  // must not climb out of the managed-preferences folder.
  auto name = options_.user_name ? options_.user_name() : user_database_name();
  if (!name) return std::nullopt;
  if (!is_safe_user_name(*name)) {
    obs::warn(kLogTarget, "user name cannot name a managed-preferences folder; no per-user policy path",
              {{"user", *name}});
    return std::nullopt;
  }
  return managed_preferences_dir() / *name / file;
}

StoreResult<fs::path> MacOsManagedPrefsStore::policy_document_path(PolicyHive hive, PolicyTarget target) {
  VQ_TRY(refuse_trust(target));
  auto path = document_path(hive);
  if (!path) return std::unexpected(ConfigStoreError::NoUserPolicyPath{});
  return *path;
}

StoreResult<bool> MacOsManagedPrefsStore::policy_key_exists(PolicyHive hive, PolicyTarget target) {
  auto path = VQ_TRY(policy_document_path(hive, target));
  std::error_code ec;
  bool present = fs::exists(path, ec);
  // A failed check is reported as an error and never as false, since a caller could take false to
  // mean that no policy is set.
  if (ec) return std::unexpected(ConfigStoreError::Io{path.string(), from_code(ec)});
  return present;
}

// Converts the requested keys alone, so an unsupported value elsewhere in the document does no
// harm here, unlike in the write path. Absent keys are left out, and a missing file gives an empty
// result.
StoreResult<PolicyDocument> MacOsManagedPrefsStore::read_policy_document(PolicyHive hive, PolicyTarget target,
                                                                         const std::vector<std::string>& keys) {
  auto path = VQ_TRY(policy_document_path(hive, target));
  auto dict = VQ_TRY(read_plist_dict(path));
  PolicyDocument doc;
  for (const auto& key : keys) {
    auto found = dict.find(key);
    if (found == dict.end()) continue;
    auto converted = VQ_TRY(convert(path, key, found->second));
    doc.insert_or_assign(key, std::move(converted));
  }
  return doc;
}

namespace {

// Writes the document, then asks the preferences cache daemon to reread it.
[[nodiscard]] StoreResult<void> persist(tools::ToolRunner& runner, const fs::path& path, const PolicyDocument& doc) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The error names the document even when creating its folder failed, so callers see one location
  // for the whole operation.
  if (ec) return std::unexpected(path_error(path, from_code(ec)));
  if (auto w = fsutil::atomic_write_0644(path, render_plist(doc)); !w) {
    return std::unexpected(path_error(path, w.error()));
  }
  // The new document is already on disk at this point. An error returned from here on means that
  // the daemon may still serve old values, not that the write was undone.
  auto run = runner.run(std::string(kKillall), {"cfprefsd"});
  if (!run) {
    // No daemon to kill where the tool does not exist: nothing caches the documents.
    if (tools::is_tool_unavailable(run.error())) {
      obs::debug(kLogTarget, "no preferences cache daemon on this system", {{"path", path.string()}});
      return {};
    }
    return std::unexpected(path_error(path, run.error()));
  }
  if (run->status == 0) return {};
  // Status 1 alone does not prove that the daemon was simply not running, so the message must say
  // so as well. Other failures become a Tool error.
  if (run->status == 1 &&
      (run->err.find(kNoMatchingProcesses) != std::string::npos || run->err.find(kNoProcessFound) != std::string::npos))
    return {};
  return std::unexpected(
      ConfigStoreError::Tool{std::string(kKillallTool), path.string(), run->status, tools::tool_stderr_text(run->err)});
}

}  // namespace

// Entries not named in the values are carried over from the file. When a name occurs twice the
// later pair wins, and an empty list still rewrites the document and flushes the daemon.
StoreResult<void> MacOsManagedPrefsStore::write_policy_values(PolicyHive hive, PolicyTarget target,
                                                              const PolicyValues& values) {
  auto path = VQ_TRY(policy_document_path(hive, target));
  auto doc = VQ_TRY(read_whole_document(path));
  for (const auto& [name, value] : values) doc.insert_or_assign(name, value);
  return persist(*options_.tools, path, doc);
}

StoreResult<std::size_t> MacOsManagedPrefsStore::delete_policy_values(PolicyHive hive, PolicyTarget target,
                                                                      const std::vector<std::string>& keys) {
  auto path = VQ_TRY(policy_document_path(hive, target));
  std::error_code ec;
  bool present = fs::exists(path, ec);
  if (ec) return std::unexpected(path_error(path, from_code(ec)));
  // Deleting from a missing document succeeds with zero and does not create the file.
  if (!present) return std::size_t{0};
  auto doc = VQ_TRY(read_whole_document(path));
  std::size_t removed = 0;
  // A key listed twice counts once, because the second erase finds nothing.
  for (const auto& key : keys) removed += doc.erase(key);
  // With nothing removed, the file is not rewritten and the daemon not disturbed, so no write
  // access is needed.
  if (removed == 0) return std::size_t{0};
  VQ_TRY(persist(*options_.tools, path, doc));
  return removed;
}

// The documents are read afresh on every call, so there is no cache to
// synchronise before reading. A per-user value wins over the machine-wide one.
StoreResult<std::optional<std::string>> MacOsManagedPrefsStore::effective_value(const std::string& key) {
  // Declared outside the loop because each dictionary dies with its iteration; the value is moved
  // out before that. A user document that cannot be read or parsed ends the lookup with its error
  // and does not fall back to the machine's.
  std::optional<plist::Value> value;
  for (PolicyHive hive : {PolicyHive::User, PolicyHive::Machine}) {
    auto path = document_path(hive);
    if (!path) continue;
    auto dict = VQ_TRY(read_plist_dict(*path));
    if (auto found = dict.find(key); found != dict.end()) {
      value = std::move(found->second);
      break;
    }
  }
  if (!value) return std::optional<std::string>{};
  if (const auto* s = value->get<std::string>()) return std::optional<std::string>(*s);
  veltranquist_json::Writer w;
  if (!write_json(w, *value)) {
    return std::unexpected(
        ConfigStoreError::InvalidValue{std::string(kClaudeDesktopDomain) + ": " + key, std::string(kExpectSupported)});
  }
  return std::optional<std::string>(w.take());
}

StoreResult<std::optional<std::string>> MacOsManagedPrefsStore::read_managed_policy(const std::string& key) {
  return effective_value(key);
}

// Each key is looked up on its own, so one may come from the user's document and the next from the
// machine's. The first error discards the values gathered so far.
StoreResult<ManagedPolicyValues> MacOsManagedPrefsStore::read_managed_policy_keys(
    const std::vector<std::string>& keys) {
  ManagedPolicyValues out;
  for (const auto& key : keys) {
    auto value = VQ_TRY(effective_value(key));
    if (value) out.values.insert_or_assign(key, std::move(*value));
  }
  // The machine path needs no user name and is therefore always present, so it can be dereferenced
  // unchecked.
  if (!out.values.empty()) out.source = document_path(PolicyHive::Machine)->string();
  return out;
}

// A missing key gives nullopt, but a value of the wrong kind is an error. A boolean survives the
// conversion and fails the string test; an integer already fails in the conversion, with the other
// expectation text.
StoreResult<std::optional<std::string>> MacOsManagedPrefsStore::read_bridge_policy(const std::string& key) {
  const fs::path path = managed_preferences_dir() / (bridge_policy_domain() + ".plist");
  auto dict = VQ_TRY(read_plist_dict(path));
  auto found = dict.find(key);
  if (found == dict.end()) return std::optional<std::string>{};
  auto converted = VQ_TRY(convert(path, key, found->second));
  const std::string* text = converted.as_string();
  if (text == nullptr)
    return std::unexpected(ConfigStoreError::InvalidValue{joined(path, key), std::string(kExpectString)});
  return std::optional<std::string>(*text);
}

// ---- free functions ----

namespace {

// The configured system root, so a test's managed preferences stay in its folder.
StoreOptions platform_options() {
  StoreOptions options;
  // An empty root counts as unset and leaves the default "/"; used as it is, it would make the
  // preference paths relative to the working directory.
  if (const auto& root = environment::current()->system_root; root && !root->empty()) options.root = *root;
  return options;
}

}  // namespace

// The root is read from the environment at this call and then fixed in the store; a later change
// of environment affects only stores created after it.
std::shared_ptr<ConfigStore> managed_policy_store() {
  return std::make_shared<MacOsManagedPrefsStore>(platform_options());
}

std::string bridge_policy_domain() { return "io.veltranquist." + std::string(brand::get().short_name); }

StoreResult<std::optional<std::string>> read_bridge_policy(const std::string& key) {
  return MacOsManagedPrefsStore(platform_options()).read_bridge_policy(key);
}

}  // namespace veltranquist_bridge::config::store
