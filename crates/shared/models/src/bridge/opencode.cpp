/*
 * Holds the JSON codecs that need branching, the chained setters of OpenCodeConfig and the
 * assembly of the gateway provider. An McpServer is read by looking at its "type" first and then
 * decoding the same object as the chosen form; writing puts that tag back.
 */
#include <veltranquist_models/bridge/opencode.hpp>

namespace veltranquist_models::bridge::opencode {

void vq_json_read(veltranquist_json::tag<McpOAuth>, const veltranquist_json::Value& v, McpOAuth&) {
  // A non-boolean is refused as a wrong type and true as a wrong value. There is nothing to store,
  // since McpOAuth has no members.
  if (v.kind() != veltranquist_json::Kind::Bool) v.invalid_type("`false`");
  if (v.boolean()) v.invalid_value("`false`");
}

void vq_json_write(veltranquist_json::Writer& w, const McpOAuth&) { w.boolean(false); }

namespace {
constexpr std::string_view kRemote = "remote";
constexpr std::string_view kLocal = "local";
}  // namespace

void vq_json_read(veltranquist_json::tag<McpServer>, const veltranquist_json::Value& v, McpServer& out) {
  const auto type = veltranquist_json::tag_member(v, "type", "struct McpServer");
  if (type.str() == kRemote) {
    // Decoded into a local, so out changes only once the whole form has been read.
    RemoteMcpServer remote;
    veltranquist_json::read_value(v, remote);
    out.form = std::move(remote);
  } else if (type.str() == kLocal) {
    LocalMcpServer local;
    veltranquist_json::read_value(v, local);
    out.form = std::move(local);
  } else {
    type.fail("unknown variant `" + std::string(type.str()) + "`, expected `remote` or `local`");
  }
}

void vq_json_write(veltranquist_json::Writer& w, const McpServer& server) {
  // "type" comes first, then the form's own keys in their order.
  if (const auto* remote = std::get_if<RemoteMcpServer>(&server.form)) {
    veltranquist_json::write_tagged(w, "type", kRemote, *remote);
  } else {
    // Relies on the variant having just two alternatives; a third would make std::get throw here.
    veltranquist_json::write_tagged(w, "type", kLocal, std::get<LocalMcpServer>(server.form));
  }
}

std::string ApiKeyRef::render() const { return (kind_ == Kind::Env ? "{env:" : "{file:") + target_ + "}"; }

OpenCodeConfig& OpenCodeConfig::with_model(std::string_view provider_id, std::string_view model_id) {
  model = std::string(provider_id) + "/" + std::string(model_id);
  return *this;
}

OpenCodeConfig& OpenCodeConfig::with_provider(std::string provider_id, Provider provider) {
  // A provider already stored under this id is replaced, not merged.
  providers.insert_or_assign(std::move(provider_id), std::move(provider));
  return *this;
}

OpenCodeConfig& OpenCodeConfig::with_policies(std::vector<Policy> list) {
  // Replaces the whole list, so a second call discards the policies of the first.
  policies = std::move(list);
  return *this;
}

Provider gateway_provider(std::string_view gateway_base_url, const ApiKeyRef& api_key, TextMap headers,
                          std::map<std::string, ModelEntry> models) {
  while (gateway_base_url.ends_with('/')) gateway_base_url.remove_suffix(1);
  Provider p;
  p.name = kGatewayProviderName;
  p.package = kGatewayProviderPackage;
  // Trailing slashes are gone by now, so "host//" and "host" both give "host/v1".
  p.settings.base_url = std::string(gateway_base_url) + "/v1";
  // Only the reference text goes in, for example "{env:NAME}"; the key is not looked up here.
  p.settings.api_key = api_key.render();
  p.settings.headers = std::move(headers);
  p.models = std::move(models);
  return p;
}

boost::json::value to_json(const OpenCodeConfig& config) { return veltranquist_json::to_raw(config); }

}  // namespace veltranquist_models::bridge::opencode
