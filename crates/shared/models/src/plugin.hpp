#pragma once
// What a manifest plugin brings along (hook families and manifest hooks), and how
// a manifest agent selects its MCP servers and skills.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::plugin {

// `include` names manifest hooks by identifier; an identifier that names no hook
// of the manifest is skipped by the writer of the plugin's hook file.
struct PluginHooksRef {
  bool governance = false;
  bool comms = false;
  bool judge = false;
  std::vector<std::string> include;

  friend bool operator==(const PluginHooksRef&, const PluginHooksRef&) = default;
};
// A misspelt switch would silently drop a hook family, so unknown keys are refused.
VQ_JSON_RECORD_STRICT(PluginHooksRef, def("governance", &PluginHooksRef::governance),
                      def("comms", &PluginHooksRef::comms), def("judge", &PluginHooksRef::judge),
                      def("include", &PluginHooksRef::include))

enum class ComponentSource : std::uint8_t { Instance, Explicit };
enum class ComponentFilter : std::uint8_t { Enabled };

VQ_JSON_ENUM(ComponentSource, P{ComponentSource::Instance, "instance"}, P{ComponentSource::Explicit, "explicit"})
VQ_JSON_ENUM(ComponentFilter, P{ComponentFilter::Enabled, "enabled"})

struct PluginComponentRef {
  ComponentSource source = ComponentSource::Explicit;
  std::optional<ComponentFilter> filter;
  std::vector<std::string> include;
  std::vector<std::string> exclude;

  friend bool operator==(const PluginComponentRef&, const PluginComponentRef&) = default;
};
VQ_JSON_RECORD(PluginComponentRef, def("source", &PluginComponentRef::source),
               opt("filter", &PluginComponentRef::filter), def("include", &PluginComponentRef::include),
               def("exclude", &PluginComponentRef::exclude))

}  // namespace veltranquist_models::plugin
