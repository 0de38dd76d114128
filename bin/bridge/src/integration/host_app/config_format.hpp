#pragma once
// The file formats a host keeps its profile in.
#include <cstdint>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::host_app {

enum class ConfigFormat : std::uint8_t { Json, Toml, Yaml, Plist, Reg };
VQ_JSON_ENUM(ConfigFormat, P{ConfigFormat::Json, "json"}, P{ConfigFormat::Toml, "toml"}, P{ConfigFormat::Yaml, "yaml"},
             P{ConfigFormat::Plist, "plist"}, P{ConfigFormat::Reg, "reg"})

}  // namespace veltranquist_bridge::integration::host_app
