/*
 * Merges the bridge's tool permissions, model picker rows and skill listing budget into Claude
 * Code's settings files, which also hold the user's own entries. For each of these a splice
 * function edits a JSON object in memory, and `splice_file` reads the file, runs the splice and
 * writes the result only when something changed. Records in the metadata folder remember what the
 * bridge wrote, so the next run can replace its own entries and leave the others. The apply
 * functions for permissions and picker read their record first and update it last; the budget's
 * record is read and written through separate calls. `remove_recorded` uses the same records to
 * take everything out again.
 */
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>

#include <algorithm>
#include <charconv>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::install::mdm::claude_code_policy {

using config::cat;
namespace settings_io = claude_code_settings;
using veltranquist_models::bridge::ids::ToolPolicy;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::install::mdm::claude_code_policy";
constexpr std::string_view kBudgetKey = "SLASH_COMMAND_TOOL_CHAR_BUDGET";

bool is_ascii_blank(std::string_view s) { return veltranquist_json::is_blank(s); }

// `std::unique` drops only equal neighbours, so the sort must come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The object, or none for a missing or blank file.
MdmResult<std::optional<boost::json::object>> read_existing_settings(const Path& path) {
  auto text = settings_io::read_optional(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // None makes `splice_file` leave the file alone, so a blank settings file is not filled in.
  if (is_ascii_blank(*text)) return std::optional<boost::json::object>{};
  auto object = settings_io::read_settings_object(path);
  if (!object) return std::unexpected(std::move(object.error()));
  return std::optional<boost::json::object>{std::move(*object)};
}

// A record file; none for a missing or blank one.
template <class T>
MdmResult<std::optional<T>> read_record(const Path& path) {
  auto text = settings_io::read_optional(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Empty text is not valid JSON, so the blank case has to be settled before the parser sees it.
  if (is_ascii_blank(*text)) return std::optional<T>{};
  auto record = veltranquist_json::from_str<T>(*text);
  // A malformed record is an error, not an empty one: read as empty, it would lose track of the
  // entries written earlier.
  if (!record) return std::unexpected(MdmError::Json{path, record.error().message()});
  return std::optional<T>{std::move(*record)};
}

bool in(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Takes the bridge's earlier and current rules out of one list, then appends the current ones.
// With old [A, B], rules [B, C] and a file list [U, A, B], only U is kept and the result is [U, B,
// C].
void splice_list(boost::json::object& permissions, std::string_view key, const std::vector<std::string>& old,
                 const std::vector<std::string>& rules) {
  boost::json::array items;
  const boost::json::string_view k(key.data(), key.size());
  if (auto it = permissions.find(k); it != permissions.end()) {
    if (auto* a = it->value().if_array()) items = std::move(*a);
    permissions.erase(it);
  }
  boost::json::array kept;
  for (auto& item : items) {
    // Matching `rules` as well as `old` avoids a duplicate when the user already lists the same
    // rule. Items that are not strings are kept.
    if (const auto* s = item.if_string(); s != nullptr && (in(old, *s) || in(rules, *s))) continue;
    kept.push_back(std::move(item));
  }
  for (const auto& r : rules) kept.emplace_back(r);
  // An empty list leaves the key out, which lets `merged_permissions` see when nothing remains.
  if (!kept.empty()) permissions.emplace(k, std::move(kept));
}

// Works on a copy, so `splice_key` can still compare the result with the original. Other members
// of the object are carried over; none means that the whole key should go.
std::optional<boost::json::object> merged_permissions(const boost::json::value* current, const PermissionRules& old,
                                                      const PermissionRules& rules) {
  boost::json::object merged;
  if (current != nullptr && current->is_object()) merged = current->as_object();
  splice_list(merged, "allow", old.allow, rules.allow);
  splice_list(merged, "deny", old.deny, rules.deny);
  if (merged.empty()) return std::nullopt;
  return merged;
}

std::string permissions_line(const Path& path, const PermissionRules& rules) {
  return cat("wrote: ", path.string(), " (permissions, ", rules.allow.size(), " allow / ", rules.deny.size(), " deny)");
}

// What `splice_file` did with one settings file. A file that already holds the
// bridge's entries is `Unchanged`, which is not the same as a file the bridge
// does not manage at all.
enum class Spliced { NotManaged, Unchanged, Written };

// Splices one settings file when it exists (and, for the managed file, carries
// "apiKeyHelper"), writing it when it changed.
template <class Splice>
MdmResult<Spliced> splice_file(const Path& path, bool managed, Splice&& splice) {
  auto settings = read_existing_settings(path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A missing or blank file is not created here; the caller learns that the bridge has no place in
  // it.
  if (!*settings) return Spliced::NotManaged;
  if (managed && !(*settings)->contains("apiKeyHelper")) return Spliced::NotManaged;
  // The splice must return true exactly when it changed the object. False skips the write, so a
  // repeated sync does not touch the file.
  if (!splice(**settings)) return Spliced::Unchanged;
  if (auto w = settings_io::write_settings_file(path, settings_io::render_settings_json(**settings)); !w)
    return std::unexpected(std::move(w.error()));
  return Spliced::Written;
}

// Sets `key` to `merged`, or removes it for none; true when the value changed
// (objects compare without regard to key order).
bool splice_key(boost::json::object& settings, std::string_view key, std::optional<boost::json::object> merged) {
  const boost::json::string_view k(key.data(), key.size());
  auto it = settings.find(k);
  if (!merged) {
    if (it == settings.end()) return false;
    settings.erase(it);
    return true;
  }
  // The comparison is made on a copy because `merged` is moved into the settings just below.
  if (it != settings.end() && it->value() == boost::json::value(*merged)) return false;
  settings[k] = std::move(*merged);
  return true;
}

// The pointer leads into `o`, null when the key is absent, and is good only until `o` changes. The
// merge functions copy what they need before `splice_key` edits the settings.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// Accepts the current value as a bare array of options or as an object with "options"; the result
// is an object either way. With options for models x and a, old [a] and a row for b, the result
// lists x, then b.
std::optional<boost::json::object> merged_picker(const boost::json::value* current, const std::vector<std::string>& old,
                                                 const std::vector<PickerRow>& rows) {
  boost::json::object merged;
  boost::json::array options;
  if (current != nullptr) {
    if (const auto* a = current->if_array()) options = *a;
    if (const auto* o = current->if_object()) {
      merged = *o;
      if (auto it = merged.find("options"); it != merged.end()) {
        if (auto* a = it->value().if_array()) options = std::move(*a);
        // "options" is taken out so that `merged` being empty tells whether the user has any other
        // member there.
        merged.erase(it);
      }
    }
  }
  const auto ours = [&](std::string_view model) {
    return in(old, model) ||
           std::any_of(rows.begin(), rows.end(), [&](const PickerRow& r) { return r.model == model; });
  };
  boost::json::array kept;
  for (auto& option : options) {
    if (const auto* o = option.if_object()) {
      const auto* model = member(*o, "model");
      // Only an option with a string "model" can be recognised as the bridge's; anything else
      // stays.
      if (model != nullptr && model->is_string() && ours(model->get_string())) continue;
    }
    kept.push_back(std::move(option));
  }
  for (const auto& r : rows) {
    boost::json::object row;
    row["model"] = r.model;
    row["label"] = r.label;
    kept.emplace_back(std::move(row));
  }
  // None removes the key. When other members remain, "options" is written back even if it is
  // empty.
  if (merged.empty() && kept.empty()) return std::nullopt;
  merged["options"] = std::move(kept);
  return merged;
}

}  // namespace

// None when the metadata folder cannot be resolved. The reader takes that as no record, while
// `apply_permissions` reports it as an error.
std::optional<Path> permissions_record_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-code-permissions.json";
}

// This record holds model ids only. Labels are not needed to find the bridge's rows again, and a
// changed label still replaces the old row.
std::optional<Path> picker_record_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / "claude-code-model-picker.json";
}

// Turns each server's tool policy into Claude Code rule names. A server "docs" that allows
// "search" gives "mcp__docs__search", and a plugin "acme" that lists "docs" adds
// "mcp__plugin_acme_docs__search" if the normalized key is also "docs". The tool "*" gives the
// bare prefix, which covers the whole server.
PermissionRules rules_for(const veltranquist_models::bridge::manifest::SignedManifest& manifest,
                          const std::map<std::string, std::vector<std::string>>& plugin_servers) {
  PermissionRules rules;
  for (const auto& server : manifest.managed_mcp_servers) {
    if (!server.tool_policy) continue;
    const std::string name = server.name.as_str();
    std::vector<std::string> prefixes{cat("mcp__", name)};
    // A plugin's copy lists the server under its registry key, and Claude Code
    // names the server's tools after that key, not after the manifest's name.
    for (const auto& [plugin, names] : plugin_servers)
      if (in(names, name)) prefixes.push_back(cat("mcp__plugin_", plugin, "_", mcp_registry::normalize_key(name)));
    const auto default_policy = server.default_tool_policy();
    for (const auto& [tool, policy] : *server.tool_policy) {
      // Prompt puts the tool in neither list.
      if (policy == ToolPolicy::prompt) continue;
      // Claude Code checks deny rules before allow rules, so next to a server-wide deny an allow
      // for one tool would have no effect.
      if (policy == ToolPolicy::allow && default_policy == ToolPolicy::deny) continue;
      // Prompt is already gone, so whatever is not allow lands in the deny list.
      auto& list = policy == ToolPolicy::allow ? rules.allow : rules.deny;
      for (const auto& prefix : prefixes)
        list.push_back(tool.as_str() == "*" ? prefix : cat(prefix, "__", tool.as_str()));
    }
  }
  // Arrays compare in order, so a fixed order keeps `splice_key` from seeing a change when the
  // same rules come round again.
  sort_unique(rules.allow);
  sort_unique(rules.deny);
  return rules;
}

// Empty `rules` turns this into a removal: the entries in `old` go and nothing is added.
bool splice_permissions(boost::json::object& settings, const PermissionRules& old, const PermissionRules& rules) {
  return splice_key(settings, "permissions", merged_permissions(member(settings, "permissions"), old, rules));
}

MdmResult<PermissionRules> read_recorded_permissions() {
  auto record = permissions_record_path();
  if (!record) return PermissionRules{};
  auto old = read_record<PermissionRules>(*record);
  if (!old) return std::unexpected(std::move(old.error()));
  return old->value_or(PermissionRules{});
}

// The old record is read first and replaced only after both settings files are done. If a settings
// file fails, the old record still names the earlier rules and the next run can take them out.
MdmResult<PermissionsReport> apply_permissions(const PermissionRules& rules) {
  auto old = read_recorded_permissions();
  if (!old) return std::unexpected(std::move(old.error()));
  const PermissionRules previous = std::move(*old);
  const auto splice = [&](boost::json::object& o) { return splice_permissions(o, previous, rules); };

  PermissionsReport report;
  auto standalone = settings_io::standalone_settings_path();
  if (!standalone) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  bool placed = false;
  auto wrote = splice_file(*standalone, false, splice);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (*wrote == Spliced::Written) report.lines.push_back(permissions_line(*standalone, rules));
  // An unchanged file counts as placed too; only a file the bridge does not manage leaves this
  // false.
  placed = placed || *wrote != Spliced::NotManaged;
  auto managed = settings_io::managed_settings_path();
  if (!managed) return std::unexpected(MdmError::Resolve{"the managed settings path"});
  // True restricts the write to a managed file that carries "apiKeyHelper"; the user's own file
  // above only has to exist and not be blank.
  wrote = splice_file(*managed, true, splice);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (*wrote == Spliced::Written) report.lines.push_back(permissions_line(*managed, rules));
  placed = placed || *wrote != Spliced::NotManaged;

  auto record = permissions_record_path();
  if (!record) return std::unexpected(MdmError::Resolve{"the bridge metadata directory"});
  if (rules.empty()) {
    // A missing record reads as no rules; writing one would bring back the
    // metadata folder an uninstall has just removed.
    if (auto gone = fsutil::remove::remove_verified(*record); !gone)
      return std::unexpected(MdmError::Io{"remove", *record, gone.error()});
  } else {
    const std::string text = veltranquist_json::to_string_pretty(rules) + "\n";
    if (auto w = settings_io::write_settings_file(*record, text); !w) return std::unexpected(std::move(w.error()));
  }
  // Rules a managed file already holds are placed: an unchanged re-sync is no reason to
  // tell the user that Claude Code is not enrolled.
  if (!placed && !rules.empty()) report.unplaced = UnplacedRules{*standalone, rules.allow.size() + rules.deny.size()};
  return report;
}

// A substring match without regard to ASCII case, so a prefixed id such as "vendor/Claude-x"
// counts as well.
bool is_claude_family(std::string_view model_id) {
  std::string lower(model_id);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos;
}

// Collects the models of configured providers that serve the Claude client, leaving out personal
// keys and ids of the Claude family, and returns one row for each id in sorted order.
std::vector<PickerRow> picker_rows(const std::vector<veltranquist_models::bridge::profile::ProviderHealth>& providers) {
  using veltranquist_models::providers::ClientFamily;
  std::vector<std::string> ids;
  for (const auto& p : providers) {
    if (!p.configured || p.personal_key) continue;
    if (std::find(p.clients.begin(), p.clients.end(), ClientFamily(ClientFamily::Claude)) == p.clients.end()) continue;
    for (const auto& m : p.models)
      if (!is_claude_family(m)) ids.push_back(m);
  }
  // Two providers may offer the same model; it gets a single row.
  sort_unique(ids);
  std::vector<PickerRow> rows;
  for (auto& id : ids) {
    std::string label;
    std::string_view rest = id;
    // Builds the label from the parts between dashes, raising a first letter a to z: "my-model-2"
    // becomes "My Model 2". Empty parts are skipped, so "a--b" gives "A B", and a trailing dash
    // adds nothing.
    while (true) {
      const auto dash = rest.find('-');
      std::string piece(rest.substr(0, dash));
      if (!piece.empty()) {
        if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
        label += label.empty() ? piece : " " + piece;
      }
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    // `rest` is a view into `id`, so `id` may be moved only once the loop is done.
    rows.push_back({std::move(id), std::move(label)});
  }
  return rows;
}

// With no rows this only removes the options whose model is in `old`.
bool splice_picker(boost::json::object& settings, const std::vector<std::string>& old,
                   const std::vector<PickerRow>& rows) {
  return splice_key(settings, "modelPicker", merged_picker(member(settings, "modelPicker"), old, rows));
}

// No folder, no file and a blank file all read as an empty list; a file that does not parse is an
// error.
MdmResult<std::vector<std::string>> read_recorded_picker() {
  auto path = picker_record_path();
  if (!path) return std::vector<std::string>{};
  auto record = read_record<std::vector<std::string>>(*path);
  if (!record) return std::unexpected(std::move(record.error()));
  return record->value_or(std::vector<std::string>{});
}

// Follows the order of `apply_permissions`: the record is read, both settings files are spliced,
// and the record is replaced last.
MdmResult<std::vector<std::string>> apply_model_picker(const std::vector<PickerRow>& rows) {
  auto old = read_recorded_picker();
  if (!old) return std::unexpected(std::move(old.error()));
  const auto splice = [&](boost::json::object& o) { return splice_picker(o, *old, rows); };

  std::vector<std::string> lines;
  auto standalone = settings_io::standalone_settings_path();
  if (!standalone) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  auto wrote = splice_file(*standalone, false, splice);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (*wrote == Spliced::Written)
    lines.push_back(cat("wrote: ", standalone->string(), " (modelPicker, ", rows.size(), " gateway model(s))"));
  auto managed = settings_io::managed_settings_path();
  if (!managed) return std::unexpected(MdmError::Resolve{"the managed settings path"});
  wrote = splice_file(*managed, true, splice);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (*wrote == Spliced::Written) lines.push_back(cat("wrote: ", managed->string(), " (modelPicker)"));

  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.model);
  // `picker_rows` sorts its ids and the record keeps that order, so equal lists mean the same
  // models. It also means that no record is created when there are no rows and there was none
  // before.
  if (ids == *old) return lines;
  auto record = picker_record_path();
  if (!record) return std::unexpected(MdmError::Resolve{"the bridge metadata directory"});
  if (auto w = settings_io::write_settings_file(*record, veltranquist_json::to_string_pretty(ids) + "\n"); !w)
    return std::unexpected(std::move(w.error()));
  return lines;
}

// The largest positive request wins: 8000, 0 and 12000 give 12000. Zero counts as not set, and the
// result is none when no marketplace asks for a budget.
std::optional<std::uint32_t> budget_for(const veltranquist_models::bridge::manifest::SignedManifest& manifest) {
  std::optional<std::uint32_t> budget;
  for (const auto& m : manifest.marketplaces) {
    if (!m.claude_code || !m.claude_code->skill_listing_budget_chars) continue;
    const auto v = *m.claude_code->skill_listing_budget_chars;
    if (v > 0 && (!budget || v > *budget)) budget = v;
  }
  return budget;
}

// Sets, lowers, raises or removes the budget variable in "env". `recorded` is the text the bridge
// last wrote, and a value equal to it counts as the bridge's own. Returns true only when the
// settings changed.
bool splice_budget(boost::json::object& settings, const std::optional<std::string>& recorded,
                   std::optional<std::uint32_t> budget) {
  auto env_it = settings.find("env");
  // An "env" that is not an object is left as it is, since there is nowhere to put the variable.
  if (env_it != settings.end() && !env_it->value().is_object()) return false;
  const boost::json::string_view key(kBudgetKey.data(), kBudgetKey.size());
  std::optional<std::string> current;
  bool present = false;
  if (env_it != settings.end()) {
    const auto& env = env_it->value().as_object();
    if (auto it = env.find(key); it != env.end()) {
      present = true;
      if (const auto* s = it->value().if_string()) current = std::string(*s);
    }
  }
  const bool ours = current == recorded;
  if (!budget) {
    // A value that differs from the record was set by someone else, so it stays.
    if (!present || !ours) return false;
    auto& env = env_it->value().as_object();
    env.erase(key);
    // An "env" left empty goes too. The reference `env` is dead after this erase and must not be
    // used again.
    if (env.empty()) settings.erase(env_it);
    return true;
  }
  // A user's whole number at least as large as the budget is kept. With a budget of 12000, "20000"
  // stays while "5000" and "12k" are replaced. The bridge's own value skips this test, so a
  // smaller new budget can lower it.
  if (present && !ours && current) {
    const std::string_view t = veltranquist_json::trim_white_space(*current);
    std::uint64_t users = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), users);
    // Comparing `end` with the end of the text rejects a number followed by other characters,
    // which `from_chars` alone would accept.
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && users >= *budget) return false;
  }
  // Stored as text, since environment values are strings and the record is compared as a string.
  const std::string text = std::to_string(*budget);
  if (present && current == text) return false;
  if (env_it == settings.end()) env_it = settings.emplace("env", boost::json::object{}).first;
  env_it->value().as_object()[key] = text;
  return true;
}

// Handles one settings file and leaves the record alone. An empty result covers both an unchanged
// file and one the bridge does not manage.
MdmResult<std::optional<std::string>> apply_skill_budget(const Path& target, const std::optional<std::string>& recorded,
                                                         std::optional<std::uint32_t> budget, bool managed_file) {
  auto wrote =
      splice_file(target, managed_file, [&](boost::json::object& o) { return splice_budget(o, recorded, budget); });
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (*wrote != Spliced::Written) return std::optional<std::string>{};
  return std::optional<std::string>{cat("wrote: ", target.string(), " (", kBudgetKey, ")")};
}

std::optional<Path> record_path() { return config::paths::dirs::skill_budget_path(); }

MdmResult<std::optional<std::string>> read_recorded_budget() {
  auto path = record_path();
  if (!path) return std::optional<std::string>{};
  auto record = read_record<RecordedBudget>(*path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*record)->value)};
}

// Stores the same decimal text that `splice_budget` puts in the settings; the later ownership test
// compares the two strings exactly.
MdmResult<> write_recorded_budget(std::uint32_t budget) {
  auto path = record_path();
  if (!path) return std::unexpected(MdmError::Resolve{"the bridge metadata directory"});
  const std::string text = veltranquist_json::to_string_pretty(RecordedBudget{std::to_string(budget)}) + "\n";
  auto w = settings_io::write_and_verify(*path, text);
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

MdmResult<> forget_recorded_budget() {
  auto path = record_path();
  // With no metadata folder there is no record to forget, so this succeeds, whereas writing one
  // fails in that case.
  if (!path) return {};
  if (auto r = fsutil::remove::remove_verified(*path); !r)
    return std::unexpected(MdmError::Io{"remove", *path, r.error()});
  return {};
}

// Edits only the object in memory; writing it back and deleting the records are left to the
// caller. On an error the object may already have lost some entries, because the parts are handled
// one after another.
MdmResult<> remove_recorded(boost::json::object& settings) {
  auto picker = read_recorded_picker();
  if (!picker) return std::unexpected(std::move(picker.error()));
  // With an empty record the splice could still reshape the user's own value, such as a bare array
  // into an object, so it is skipped.
  if (!picker->empty()) splice_picker(settings, *picker, {});
  auto rules = read_recorded_permissions();
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (!rules->empty()) splice_permissions(settings, *rules, {});
  auto budget = read_recorded_budget();
  if (!budget) return std::unexpected(std::move(budget.error()));
  // Without a record the bridge never wrote a budget: whatever is there is the user's.
  if (!*budget) return {};
  // False also covers a variable that is no longer there, so this is logged and not treated as a
  // failure.
  if (!splice_budget(settings, *budget, std::nullopt))
    obs::debug(kTarget, "skill listing budget left in place: not the value the bridge wrote");
  return {};
}

}  // namespace veltranquist_bridge::install::mdm::claude_code_policy
