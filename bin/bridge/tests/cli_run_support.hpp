#pragma once
// A command line run as a user runs it: through the dispatcher, with its
// standard output, standard error and warning-level log lines captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

namespace veltranquist_bridge::cli_test {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> diags;  // warning-level log lines, in order
  bool said(std::string_view text) const { return std::find(diags.begin(), diags.end(), text) != diags.end(); }
};

// Runs `args` (without the program name) with `input` as standard input.
inline Outcome run(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "quenvar-bridge");
  std::istringstream in(input);
  auto* old = std::cin.rdbuf(in.rdbuf());
  obs::capture::Capture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.status = cli::run_launch(args, cli::Launch{false});
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  std::cin.rdbuf(old);
  for (const auto& e : capture.events()) {
    if (e.level == obs::Level::Warn) o.diags.push_back(e.message);
  }
  return o;
}

}  // namespace veltranquist_bridge::cli_test
