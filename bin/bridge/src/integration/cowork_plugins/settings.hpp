#pragma once
// The session's "cowork_settings.json": its "enabledPlugins" object switches
// plugins on by "{plugin}@{marketplace}" keys. The bridge owns only the keys of
// its own marketplace; every other key and member stays as the user (or
// Claude Desktop) left it.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

// The marketplace under which Claude Desktop holds the organisation's plugins.
inline constexpr std::string_view kMarketplace = "org-provisioned";

class CoworkPluginsError : public NamedCases<CoworkPluginsError> {
 public:
  struct JsonParse {
    std::string error;  // the reader's text
  };
  struct RootShape {};
  struct ItemsShape {
    std::string key;
  };
  using Cause = std::variant<JsonParse, RootShape, ItemsShape>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> CoworkPluginsError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<CoworkPluginsError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::integration::cowork_plugins

namespace veltranquist_bridge::integration::cowork_plugins::settings {

inline constexpr std::string_view kEnabledPlugins = "enabledPlugins";

// A leading byte-order mark is dropped; blank text is an empty object.
[[nodiscard]] std::expected<boost::json::object, CoworkPluginsError> parse_settings(std::string_view bytes);
// Two-space indentation, no final line feed.
std::string render_settings(const boost::json::object& settings);

// Removes the plugin's key from "enabledPlugins" (the last key takes its
// place); true when it was there. A missing or non-object member is left alone.
bool disable_plugin(boost::json::object& settings, std::string_view plugin, std::string_view marketplace);

// Every plugin's key set to true, the marketplace's other keys removed; true
// when the object changed. A non-object "enabledPlugins" is refused untouched.
[[nodiscard]] std::expected<bool, CoworkPluginsError> reconcile_marketplace(boost::json::object& settings,
                                                                            const std::vector<std::string>& plugin_ids,
                                                                            std::string_view marketplace);

}  // namespace veltranquist_bridge::integration::cowork_plugins::settings
