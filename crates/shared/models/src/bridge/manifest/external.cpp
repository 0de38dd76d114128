/*
 * Gives ExternalPluginSkills its hand-written JSON form and turns the external records into
 * Boost.JSON values. Reading stores the form in the variant and writing follows it, so ["a"] stays
 * an array and does not become "a".
 */
#include <veltranquist_models/bridge/manifest/external.hpp>

namespace veltranquist_models::bridge::manifest::external {

void vq_json_read(veltranquist_json::tag<ExternalPluginSkills>, const veltranquist_json::Value& v,
                  ExternalPluginSkills& out) {
  if (v.is_string()) {
    out.form = std::string(v.str());
    return;
  }
  if (v.is_array()) {
    std::vector<std::string> list;
    bool all_strings = true;
    // The callback gives no signal to stop, so after a non-string the flag only keeps later texts
    // out: ["a", 1, "b"] leaves list at ["a"] and ends in the failure below.
    v.for_each_element([&](const veltranquist_json::Value& e) {
      if (!e.is_string())
        all_strings = false;
      else if (all_strings)
        list.emplace_back(e.str());
    });
    // An empty array passes as well and becomes an empty list.
    if (all_strings) {
      out.form = std::move(list);
      return;
    }
  }
  // Null, numbers, objects and mixed arrays arrive here with out.form still unassigned.
  v.fail("data did not match any variant of untagged enum ExternalPluginSkills");
}

void vq_json_write(veltranquist_json::Writer& w, const ExternalPluginSkills& skills) {
  if (const auto* one = std::get_if<std::string>(&skills.form)) {
    w.string(*one);
    return;
  }
  veltranquist_json::write_value(w, std::get<std::vector<std::string>>(skills.form));
}

boost::json::value to_json(const ManifestExternalPlugin& plugin) { return veltranquist_json::to_raw(plugin); }
boost::json::value to_json(const ManifestExternalPluginSource& source) { return veltranquist_json::to_raw(source); }
boost::json::value to_json(const ManifestExternalMarketplaceSource& source) {
  return veltranquist_json::to_raw(source);
}
boost::json::value to_json(const ExternalPluginSkills& skills) { return veltranquist_json::to_raw(skills); }

}  // namespace veltranquist_models::bridge::manifest::external
