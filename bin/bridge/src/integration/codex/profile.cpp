/*
 * Turns the bridge's inputs into Codex's TOML configuration, wraps it in a configuration profile,
 * and reads such TOML back into comparable text. The rendered text feeds two paths:
 * generate_profile encodes it into a profile file, while desired passes it through
 * read_profile_keys, the reader also used on the installed configuration. Both sides of a drift
 * comparison therefore pick the same keys and spell values the same way. A key counts in that
 * comparison only if it is listed in kProfileKeys.
 */
#include <veltranquist_bridge/integration/codex/profile.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include <toml++/toml.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::integration::codex::profile {

using config::cat;
using config::toml_doc::Item;
using config::toml_doc::ItemKind;
using file_ops::split_dotted;

namespace {

std::string_view kind_word(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    // TOML dates, times and date-times all end up here.
    default: return "datetime";
  }
}

template <class V>
std::expected<void, host_sync::ForeignShape> write_dotted(toml::table& doc, std::string_view dotted, V&& value) {
  // For "model_providers.veltranquist.auth.command" the loop steps through the first three
  // segments, creating tables as needed, and "command" is then set in the third. An existing value
  // under the last name is replaced.
  const auto segments = split_dotted(dotted);
  toml::table* table = &doc;
  std::string walked;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    toml::node* next = table->get(segments[i]);
    if (!next) next = &table->insert_or_assign(segments[i], toml::table{}).first->second;
    // A plain value where a table is needed is reported and left as it is. The path in the error
    // is the part already walked, so a clash on the first segment is placed at the root.
    if (!next->is_table()) {
      return std::unexpected(
          host_sync::ForeignShape{"config.toml", walked.empty() ? "<root>" : walked, kind_word(*next), "a table"});
    }
    walked += walked.empty() ? segments[i] : "." + segments[i];
    table = next->as_table();
  }
  table->insert_or_assign(segments.back(), std::forward<V>(value));
  return {};
}

std::expected<std::string, HostAppError> bridge_executable() {
  // This path ends up in the rendered configuration as the credential command, so a bridge run
  // from another location renders a different profile.
  auto self = sysproc::running_executable();
  if (!self)
    return std::unexpected(
        HostAppError::Io{fsutil::IoError(self.error(), "locate the running bridge: " + self.error().message())});
  return self->string();
}

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A value as the probe compares it: strings as they are, integers in decimal,
// booleans as words, anything else as its TOML text.
std::string value_text(const Item& item) {
  // Strings are compared without their quotes. Lists such as the models reach the last line and
  // are compared by their TOML text.
  if (item.kind == ItemKind::String) return item.text;
  if (auto i = item.as_integer()) return std::to_string(*i);
  if (auto b = item.as_bool()) return *b ? "true" : "false";
  return item.raw;
}

}  // namespace

std::expected<std::string, HostAppError> render_config_toml(const HostProfileInputs& inputs) {
  auto command = bridge_executable();
  if (!command) return std::unexpected(std::move(command.error()));
  const std::string base = trimmed_base(inputs.base_url);
  toml::table doc;
  std::expected<void, host_sync::ForeignShape> r;
  const auto put = [&](std::string_view key, auto&& value) {
    // Once a write has failed the later ones are skipped, so the first error is the one returned
    // after the last call.
    if (r) r = write_dotted(doc, key, std::forward<decltype(value)>(value));
  };
  // The value names the table under "model_providers" that follows. bridge_managed_config in the
  // hosts code looks for this name and for the auth command, so renaming either here means
  // changing it there.
  put("model_provider", "veltranquist");
  put("model_providers.veltranquist.name", "veltranquist");
  put("model_providers.veltranquist.base_url", base + "/v1");
  put("model_providers.veltranquist.wire_api", "responses");
  put("model_providers.veltranquist.auth.command", *command);
  put("model_providers.veltranquist.auth.args", toml::array{"credential-helper", "--host", "codex-cli"});
  // toml++ stores integers as 64-bit signed values, hence the explicit type. The two times are 5
  // seconds and 5 minutes in milliseconds.
  put("model_providers.veltranquist.auth.timeout_ms", std::int64_t{5000});
  put("model_providers.veltranquist.auth.refresh_interval_ms", std::int64_t{300000});
  // An absent or empty organisation leaves the key out altogether, so no blank tenant is rendered.
  if (inputs.organization_uuid && !inputs.organization_uuid->empty()) put(kTenantKey, *inputs.organization_uuid);
  put("approval_policy", "never");
  put("sandbox_mode", "workspace-write");
  put("sandbox_workspace_write.network_access", true);
  put("otel.log_user_prompt", false);
  put("otel.exporter.otlp-http.endpoint",
      veltranquist_models::modules::api_paths::ApiPaths::otel_under(inputs.base_url));
  put("otel.exporter.otlp-http.protocol", "binary");
  put("analytics.enabled", false);
  // With no models the key is not written, and desired then has no entry for it either.
  if (!inputs.models.empty()) {
    toml::array models;
    for (const auto& m : inputs.models) models.push_back(m);
    put("model_providers.veltranquist.models", std::move(models));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  std::ostringstream out;
  out << doc << "\n";
  return out.str();
}

ProfileReadout read_profile_keys(std::string_view toml_text, std::string source) {
  ProfileReadout readout;
  readout.source = source;
  auto doc = config::toml_doc::Document::parse(toml_text);
  // On text that does not parse, both maps stay empty and the error is set, so callers have to
  // check the error before they take a missing key at face value.
  if (!doc) {
    readout.error = cat(source, ": ", doc.error().message());
    return readout;
  }
  for (auto key : kProfileKeys) {
    auto item = doc->get(split_dotted(key));
    if (!item) continue;
    const std::string value = value_text(*item);
    // The compared map keeps the real value, tenant included, so a changed tenant is still
    // noticed; only the shown map is masked. A tenant of 36 characters is shown as "<present, 36
    // chars>".
    readout.compared.emplace(std::string(key), value);
    // The tenant is shown by its length in characters, never by its value.
    readout.shown.emplace(std::string(key),
                          key == kTenantKey
                              ? cat("<present, ", veltranquist_identifiers::unicode::scalar_count(value), " chars>")
                              : value);
  }
  return readout;
}

std::expected<drift::DesiredProfile, HostAppError> desired(const HostProfileInputs& inputs) {
  auto text = render_config_toml(inputs);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto readout = read_profile_keys(*text, "rendered profile");
  if (readout.error) return std::unexpected(HostAppError::Io{file_ops::invalid_data(*readout.error)});
  drift::DesiredProfile desired;
  // The real values are pushed, not the masked ones. Only the gateway address and the model list
  // carry a role; other keys go in with none.
  for (const auto& [key, value] : readout.compared) {
    std::optional<drift::EntryRole> role;
    if (key == "model_providers.veltranquist.base_url") role = drift::EntryRole::GatewayUrl;
    if (key == "model_providers.veltranquist.models") role = drift::EntryRole::Models;
    desired.push(key, value, role);
  }
  return desired;
}

std::string mobileconfig(std::string_view profile_uuid, std::string_view payload_uuid, std::string_view config_toml) {
  const std::string_view organisation = brand::get().display_name;
  const std::string description =
      cat("Routes Codex CLI, app and IDE-extension inference through your organisation's ", organisation, " gateway.");
  // Base64 has no characters that XML would need escaped, so the TOML can sit in the string
  // element as it is. managed_preferences_toml and profile_toml look for this same key.
  const std::string body = cat("        <key>config_toml_base64</key>\n        <string>",
                               base64::encode_standard(config_toml), "</string>\n");
  return host_app::generated_profile::configuration_profile({
      .identifier = "io.veltranquist.bridge.codex-cli",
      .profile_uuid = profile_uuid,
      .display_name = "veltranquist bridge \xE2\x80\x94 Codex managed config",
      .description = description,
      .organization = organisation,
      .payload_type = "com.openai.codex",
      .payload_uuid = payload_uuid,
      .payload_display_name = "Codex \xE2\x80\x94 Managed configuration",
      .payload_body = body,
  });
}

std::expected<GeneratedProfile, HostAppError> generate_profile(const HostProfileInputs& inputs) {
  // The pair arrives with the payload's identifier first, while mobileconfig takes the profile's
  // first; both are plain text, so the compiler would not catch a swap.
  auto [payload_uuid, profile_uuid] = host_app::generated_profile::profile_uuids();
  auto text = render_config_toml(inputs);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string document = mobileconfig(profile_uuid, payload_uuid, *text);
  auto path = host_app::generated_profile::write("codex-bridge", ".mobileconfig", document);
  if (!path) return std::unexpected(HostAppError::Io{path.error()});
  // The size is that of the whole profile document in bytes, not of the TOML inside it. Nothing is
  // installed yet; install_profile takes the written file from here.
  return GeneratedProfile{path->string(), document.size(), std::move(payload_uuid), std::move(profile_uuid)};
}

}  // namespace veltranquist_bridge::integration::codex::profile
