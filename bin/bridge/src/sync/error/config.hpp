#pragma once
// The run's configuration could not be read.
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::error {

struct Config {
  config::ConfigReadError error;
};

}  // namespace veltranquist_bridge::sync::error
