#pragma once
// Linux's administrator prompt: sudo at a terminal, otherwise polkit's pkexec,
// whose authentication agent shows its own dialog (the prompt sentence cannot
// be passed to it). Only the dialog's dismissal, pkexec's exit status 126, is
// a cancellation; 127 (not authorised) and everything else is a failure.
#include <expected>
#include <string_view>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/elevation.hpp>

namespace veltranquist_bridge::install::elevation::polkit {

[[nodiscard]] std::expected<void, ElevationError> ask(config::store::tools::ToolRunner& tools, bool terminal,
                                                      std::string_view script);

}  // namespace veltranquist_bridge::install::elevation::polkit
